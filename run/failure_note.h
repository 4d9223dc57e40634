// What made the run fail, in words, for the one line the entry point writes
// on standard error as the process ends. The step that knows best what
// failed notes it, at whatever layer it runs: the file, the partition, the
// value expected and the one found, the errno text. A note counts only for
// the result it was made for, so a later failure that replaces the result
// (the end of the run failing after a refusal) is never explained with an
// earlier one's words.
#pragma once

// Notes what made the run end with result, in words. Paths, option letters
// and other outside text go in as arguments of the fixed format. A later
// note replaces an earlier one.
void UPDTNoteFailure(int result, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text noted for result, or nullptr when the last note was made for
// another result or none was made.
[[nodiscard]] const char* UPDTNotedFailure(int result);
