// Fixed paths in a directory that every local account may write to (/tmp).
//
// The program runs as root and uses fixed names there for work files, mount
// points, markers and report files; anyone may have put something at such a
// name first: a symbolic link, a directory, a FIFO, a file of their own. These
// helpers take such a path only as this process's own. They never follow a
// symbolic link, neither at the name itself nor on the way to it, and they
// only walk through directories that no other account can rearrange (owned
// by root or this process's user, and not writable by others unless sticky).
// Every later use of the path goes through the descriptor they return, or
// checks the path again.
//
// Functions answering 0 / -1 set errno on failure; EPERM means something
// that is not this process's own is in the way.
#pragma once

#include <sys/types.h>

// Removes whatever is at path: a file, a symbolic link (not what it points
// to), a FIFO or a whole directory tree. A directory is first renamed to a
// new name of ours beside it, so the path is free whatever its depth or
// size; the tree is then removed as far as a bounded effort goes, another
// file system mounted inside it left alone. A file system mounted on path
// itself is refused (EBUSY). 0 when nothing is there afterwards.
[[nodiscard]] int TLIBCTmpPathRemove(const char* path);

// Takes path as a new work file: removes whatever is there and creates the
// file with O_EXCL, owned by this process's user, with exactly mode. Returns
// a descriptor opened with flags (O_WRONLY or O_RDWR, maybe O_APPEND; always
// close-on-exec), or -1.
[[nodiscard]] int TLIBCTmpFileCreate(const char* path, int flags, mode_t mode);

// Opens path with flags when it is this process's own file: a regular file,
// owned by this process's user, with one link and writable by nobody else.
// Returns the descriptor, or -1 (ENOENT: nothing there; EPERM: something
// else is there). Never creates or truncates.
[[nodiscard]] int TLIBCTmpFileOpenOwn(const char* path, int flags);

// 1 when path is this process's own file as TLIBCTmpFileOpenOwn requires.
[[nodiscard]] int TLIBCTmpFileIsOwn(const char* path);

// Takes path as a directory of this process (a mount point or a work
// directory): a directory owned by this process's user with mode 0700 or
// 0755 is kept as it is (whatever is mounted on it must answer the same);
// anything else is removed and the directory made anew with mode. 0, or -1
// when that cannot be done safely (a foreign file system mounted there, a
// tree that cannot be removed).
[[nodiscard]] int TLIBCTmpDirTake(const char* path, mode_t mode);

// 1 when path is a directory as TLIBCTmpDirTake keeps it.
[[nodiscard]] int TLIBCTmpDirIsOwn(const char* path);

// 1 when a marker at path was left by root: it exists, is owned by root,
// and is not a second name of another file; with regular_only it must also
// be a regular file. A marker anyone else put there does not count.
[[nodiscard]] int TLIBCTmpMarkerIsRoot(const char* path, int regular_only);
