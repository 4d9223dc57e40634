// Line-oriented key=value configuration files: read one key, rewrite one key,
// compare a key with a word; the trimming rule the format relies on; the
// usage banner.
//
// Format: a line starting with ';' or '#' is a comment. The key is the text
// before the first '=' (the whole line when there is none), the value the
// text after it; both are trimmed of blanks, tabs, CR and LF and lose one
// enclosing pair of double quotes. "key=" has no value; "key= " and
// 'key=""' hold the empty string. The first line of a key wins.
#pragma once

// Copies the value of key into value (size bytes). Returns the value's length
// plus one, 0 when the key is absent or has no value, -1 on error (a value
// that does not fit leaves the buffer untouched and records 0x0100).
[[nodiscard]] int TLIBCFileGetKeyValue(const char* path, const char* key, char* value, int size);

// Sets key to value: the first line of the key is rewritten with format
// (default "%s=%s\n"; it receives the key text as it stood and the value),
// later lines of the key are dropped, and a missing key is appended. The file
// is rewritten through a temporary file beside it, synced, and renamed over
// it; a file of this process's user keeps its owner, group and permission
// bits, anyone else's becomes this process's own with mode 0644. Only a
// regular file at path itself is read: a symbolic link, FIFO or directory
// there is refused. On failure the file is as it was and no temporary file
// is left. A file that does not exist is created directly, mode 0644.
// Returns 1, or -1.
[[nodiscard]] int TLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                       const char* format);

// 1 when the key's value equals word ignoring letter case, 0 when it differs
// or cannot be read, default_value when the key is absent.
[[nodiscard]] int TLIBCFileCheckKeyValue(const char* path, const char* key, const char* word,
                                         int default_value);

// 1 when line (cut at its first '=' in place) is a line of key, else 0.
[[nodiscard]] int TLIBCFileLineKeyMatch(char* line, const char* key);

// 1 when key of "/etc.defaults/tarninfo.conf" reads "yes" in any letter case.
[[nodiscard]] int TLIBCConfIsYes(const char* key);

// Trims blanks, tabs, CR and LF at both ends and then one enclosing pair of
// double quotes. The result goes to destination (room for the source's length
// plus one), or back into source when destination is null or equal to it.
// Returns the result's length, or -1.
[[nodiscard]] int TLIBCStrTrimSpace(char* source, char* destination);

// Prints the one-line banner with the build year on standard output.
void TLIBCPrintBanner();
