// The report files that the update front end reads while the updater runs:
// the progress file (a phase letter and a number), the message file (advice
// for the user under the key "extramsg") and the update log (a time-stamped
// history of update runs).
#pragma once

// The phase letters of the progress file.
enum class Phase : char {
  kAnalysis = 'A',     // start-up and the checks before anything is written
  kFlash = 'P',        // writing the boot images
  kPostActions = 'C',  // staging the payloads
  kFinished = 'R',     // the normal end
  kFinishedS = 'S',    // the end with option -s
};

constexpr const char kProgressPath[] = "/tmp/update.progress";
constexpr const char kMessagePath[] = "/tmp/update.message";
constexpr const char kUpdateLogPath[] = "/var/log/tarnupdate.log";

// Writes "<letter>:<value>:" and six spaces over the start of the progress
// file, value capped at 100. Returns the result of UPDTWriteFileLocked. A
// step goes on when its progress cannot be shown: its calls say so with
// (void).
[[nodiscard]] int UPDTSetProgress(char letter, int value);
[[nodiscard]] inline int UPDTSetProgress(Phase phase, int value) {
  return UPDTSetProgress(static_cast<char>(phase), value);
}

// As UPDTSetProgress, but writes nothing (and returns 0) when the text is the
// one this process last wrote successfully: the file already shows it.
[[nodiscard]] int UPDTSetProgressOnChange(char letter, int value);
[[nodiscard]] inline int UPDTSetProgressOnChange(Phase phase, int value) {
  return UPDTSetProgressOnChange(static_cast<char>(phase), value);
}

// Writes text at the start of path (never truncated) under an exclusive
// flock. The file is written in place only when it is this program's own
// regular file; anything else at path is replaced by a new file (mode 0644).
// A refused lock fails at once without wait; with wait it is retried 20
// times, and then the text is written without the lock.
// 0 done, -1 cannot open or create, -2 lock not obtained (no wait), -3 write
// failed.
[[nodiscard]] int UPDTWriteFileLocked(const char* path, const char* text, int wait);

// Appends "<local time>\t<text>" as one line to the update log.
void UPDTWriteLog(const char* text);

// Sets the key "extramsg" of the message file to text, as extramsg="text".
// The file is rewritten only when it is this program's own (as
// UPDTWriteFileLocked tells it); anything else at its name is removed first
// and the file made anew, mode 0644. Returns 1, or -1 with the error record
// of TLIBCFileSetKeyValue (or 0x0900 when the name cannot be taken).
[[nodiscard]] int UPDTSetExtraMessage(const char* text);
