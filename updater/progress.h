// The report files that the update front end reads while the updater runs:
// the progress file (a phase letter and a number), the message file (advice
// for the user under the key "extramsg") and the update log (a time-stamped
// history of update runs).
#pragma once

constexpr const char kProgressPath[] = "/tmp/update.progress";
constexpr const char kMessagePath[] = "/tmp/update.message";
constexpr const char kUpdateLogPath[] = "/var/log/tarnupdate.log";

// Writes "<letter>:<value>:" and six spaces over the start of the progress
// file, value capped at 100. Returns the result of UPDTWriteFileLocked.
int UPDTSetProgress(char letter, int value);

// As UPDTSetProgress, but writes nothing (and returns 0) when the text is the
// one this process last wrote successfully: the file already shows it.
int UPDTSetProgressOnChange(char letter, int value);

// Writes text at the start of path (created if missing, never truncated)
// under an exclusive flock. With wait, a refused lock is retried 20 times.
// 0 done, -1 cannot open or create, -2 lock not obtained, -3 write failed.
int UPDTWriteFileLocked(const char* path, const char* text, int wait);

// Appends "<local time>\t<text>" as one line to the update log.
void UPDTWriteLog(const char* text);

// Sets the key "extramsg" of the message file to text, as extramsg="text".
// Returns 1, or -1 with the error record of TLIBCFileSetKeyValue.
int UPDTSetExtraMessage(const char* text);
