// What an operator who started the updater by hand sees while it runs: when
// standard error is a terminal, one line each time the progress file moves
// ("Flash         62%  writing zImage to /dev/mtd1", "Flash        failed
// (-20)", "Finished"), and a last line saying how the run ended (written by
// the entry point). When standard
// error is anything else (the front end, a pipe, a file) the view writes
// nothing at all: the report files stay the front end's view.
#pragma once

// Called by UPDTSetProgress with every value it writes.
void UPDTTerminalProgress(char letter, int value);

// What the run is doing from now on, in words ("erasing zImage on
// /dev/mtd1"). Outside text (paths, names) goes in as arguments of the fixed
// format. It is shown with the progress lines that follow, so a step notes
// it before it writes its progress; a new phase forgets a note made before
// the last progress line.
void UPDTTerminalDoing(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The words for a run that ends in success, shown by UPDTTerminalFinish.
void UPDTTerminalSummary(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The summary noted for this run, or nullptr.
[[nodiscard]] const char* UPDTTerminalSummaryText();

// Whether standard error is a terminal, asked once per process.
[[nodiscard]] bool UPDTTerminalShown();

// The English name of a progress letter: Analysis, Flash, Post-actions,
// Finished; "?" for a letter this program does not write.
[[nodiscard]] const char* UPDTPhaseName(char letter);
