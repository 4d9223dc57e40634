// One run at a time: every run that changes the machine (the normal update,
// also with -g or -r, and the hooks) holds an exclusive lock on a file of
// root's for its whole life. A second such run finds it held and is refused
// at once, before it reads or writes anything of the machine, the progress
// file included (that is the first run's). The check modes that only read
// (-p, -d, -a) take no lock and may run beside an update.
#pragma once

#include "libtarn/file/unique_fd.h"

// The lock file, in a directory only root may write, kept between runs.
constexpr const char kRunLockPath[] = "/run/updater.lock";

// Takes the lock; its holder is the returned descriptor (close-on-exec,
// released when the process ends). Invalid when another run holds it, or
// when the lock file is not root's regular file with one name, or cannot
// be made (logged); *held tells the first case.
[[nodiscard]] UniqueFd UPDTTakeRunLock(bool* held);
