// Small file helpers: regular-file test, create-if-missing, listing a
// directory or the section names of a file, a name match, reading lines.
//
// Lists are passed by the address of the caller's handle, since appending
// may move them.
#pragma once

#include "libtarn/list/szlist.h"

// Kinds accepted by TLIBCFileEnumDir; a mask with neither accepts both.
enum : unsigned {
  FILE_ENUM_DIRECTORIES = 0x40,
  FILE_ENUM_REGULAR_FILES = 0x80,
};

// 1 when path, after following symbolic links, is a regular file; else 0.
[[nodiscard]] int TLIBCFileIsRegular(const char* path);

// Creates path as an empty file unless it is a regular file already (then
// nothing changes, not even its time). Never follows a symbolic link to
// create. 0, or -1.
[[nodiscard]] int TLIBCFileTouch(const char* path);

// Appends the names of the "[name]" header lines of the file. The list's
// item count afterwards, or -1.
[[nodiscard]] int TLIBCFileEnumSection(const char* path, TLIBSzList** list);

// Appends the names of the directory's entries whose kind the mask accepts
// and, when pattern is given, whose name contains it. The list's item count
// afterwards, or -1.
[[nodiscard]] int TLIBCFileEnumDir(const char* dir, const char* pattern, TLIBSzList** list,
                                   unsigned mask);

// 1 when pattern occurs in name, 0 otherwise; names starting with ';' or
// '#' never match.
[[nodiscard]] int TLIBCFileLineMatch(const char* name, const char* pattern);

// Appends the file's lines with their line feeds, in pieces of at most 1023
// bytes. 0 when the whole file was read, -1 otherwise.
[[nodiscard]] int TLIBCFileReadLines(const char* path, TLIBSzList** list);
