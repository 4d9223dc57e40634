// The one line on standard error of a run that does not end in success,
// "updater: <what failed> (exit N)": on a host without a log daemon it is
// all that explains the exit status. The system log keeps the details.
//
// The step that knows best what failed notes it (run/failure_note.h); the
// entry point writes the line as the process ends. On a terminal a run that
// succeeds ends with a line too, its summary.
#pragma once

#include "run/failure_note.h"
#include "run/progress.h"

// What a result of the normal run (or of a check mode, under letter A)
// means, reported under phase: 16 and 20 mean one thing among the checks
// and another in the flash stage.
[[nodiscard]] const char* UPDTResultText(int result, Phase phase);

// Writes the line for a process that ends with result and returns result.
// N is the exit status, result's low 8 bits. For 0 it writes a line only
// when standard error is a terminal and the run noted a summary.
[[nodiscard]] int UPDTReportExit(int result);
