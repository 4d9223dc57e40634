// Advice for the user when a check refuses the update.
#pragma once

// Sets "extramsg" of the message file to text; a failure is logged with the
// error record and otherwise ignored, since the refusal stands either way.
void WriteUserAdvice(const char* text);
