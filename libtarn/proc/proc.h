// Starting, feeding and reaping child programs, and two retrying I/O calls.
//
// Programs get an argument vector and are never searched in PATH. Streams
// from proc_popen must be closed with proc_pclose, which reaps the child.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "libtarn/proc/child.h"
#include "libtarn/proc/fork.h"

// Runs path with the arguments up to a null in a child set up as the
// proc_fork flags say, and waits for it: how it ended (a child that cannot
// execute path exits with status 255).
ChildEnd proc_run_list(const char* path, int flags, ...) __attribute__((sentinel));
// proc_run_list's end as a number: the exit status (0-255), or -1 when the
// child could not be started or waited for, or was ended by a signal.
[[nodiscard]] int proc_execl(const char* path, int flags, ...) __attribute__((sentinel));
// proc_execl(path, PROC_EXEC_DETACHED_ROOT, the arguments); unused ones null.
[[nodiscard]] int proc_exec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                            const char* arg4);

// Starts path with argv (argv[0] first, null-terminated) and returns a
// stream of its standard output (mode "r"), or null. The child's standard
// input and error are /dev/null.
[[nodiscard]] FILE* proc_popen(const char* path, const char* mode, char* const argv[]);
// As proc_popen, with the vector path, then the arguments up to a null.
[[nodiscard]] FILE* proc_popenl(const char* path, const char* mode, ...) __attribute__((sentinel));
// Closes a proc_popen stream and waits for its child (not run: a stream not
// from proc_popen, which is left open, or a child that could not be waited
// for).
ChildEnd proc_close_popen(FILE* stream);
// proc_close_popen's end as a number: the raw wait status, or -1.
[[nodiscard]] int proc_pclose(FILE* stream);

// fgets and read, tried again (three tries at most) when interrupted by a
// signal; errno is left as the caller had it.
[[nodiscard]] char* proc_fgets(char* buffer, int size, FILE* stream);
[[nodiscard]] ssize_t proc_read(int fd, void* buffer, size_t count);
