// The one line on standard error of a run that does not end in success,
// "updater: <what failed> (exit N)": on a host without a log daemon it is
// all that explains the exit status. The system log keeps the details.
//
// The step that knows best what failed notes it; the entry point writes the
// line as the process ends. A note counts only for the result it was made
// for, so a later failure that replaces the result (the end of the run
// failing after a refusal) is never explained with an earlier one's words.
#pragma once

#include "run/progress.h"

// Notes what made the run end with result, in words. Paths, option letters
// and other outside text go in as arguments of the fixed format. A later
// note replaces an earlier one.
void UPDTNoteFailure(int result, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text noted for result, or nullptr when the last note was made for
// another result or none was made.
[[nodiscard]] const char* UPDTNotedFailure(int result);

// What a result of the normal run (or of a check mode, under letter A)
// means, reported under phase: 16 and 20 mean one thing among the checks
// and another in the flash stage.
[[nodiscard]] const char* UPDTResultText(int result, Phase phase);

// Writes the line for a process that ends with result (nothing for 0) and
// returns result. N is the exit status, result's low 8 bits.
[[nodiscard]] int UPDTReportExit(int result);
