// Starting, feeding and reaping child programs, and two retrying I/O calls.
//
// Programs get an argument vector and are never searched in PATH. Streams
// from proc_popen must be closed with proc_pclose, which reaps the child.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "libtarn/proc/fork.h"

// Runs path with the arguments up to a null and waits for it. The exit
// status (0-255; 255 also when path cannot be executed), or -1 when the
// child could not be started or waited for, or was ended by a signal.
int proc_execl(const char* path, int flags, ...) __attribute__((sentinel));
// proc_execl(path, PROC_EXEC_DETACHED_ROOT, the arguments); unused ones null.
int proc_exec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);

// Starts path with argv (argv[0] first, null-terminated) and returns a
// stream of its standard output (mode "r"), or null. The child's standard
// input and error are /dev/null.
FILE* proc_popen(const char* path, const char* mode, char* const argv[]);
// As proc_popen, with the vector path, then the arguments up to a null.
FILE* proc_popenl(const char* path, const char* mode, ...) __attribute__((sentinel));
// Closes a proc_popen stream and waits for its child: the raw wait status,
// or -1 (a stream not from proc_popen is left open).
int proc_pclose(FILE* stream);

// fgets and read, tried again (three tries at most) when interrupted by a
// signal; errno is left as the caller had it.
char* proc_fgets(char* buffer, int size, FILE* stream);
ssize_t proc_read(int fd, void* buffer, size_t count);
