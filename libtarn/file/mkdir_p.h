// Creating a directory with its parents (mkdir -p).
#pragma once

#include <sys/types.h>

// Creates path with its parents. mode -1: 0777 under the umask; any other
// mode is applied exactly. owner and group both -1 leave ownership alone;
// otherwise -1 stands for the effective id and every directory created gets
// them. replace removes a non-directory standing in the way. *end (when
// given) points into path where the walk stopped: its end on success, the
// end of the failing component on failure. 0, or -1 with errno set.
[[nodiscard]] int TARNFSMkdirP(const char* path, const char** end, int replace, uid_t owner,
                               gid_t group, int mode);
