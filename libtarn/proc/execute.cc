/*
 * Runs updater shell commands through proc_run_shell and turns how the shell ended into a status.
 * UPDTExecute folds every failure into -1 and logs it. UPDTUmount and UPDTMountRootPartition
 * return the shell's exit status, with 255 for a shell that did not exit. UPDTSetNetworkInstall
 * stores a flag in this file that only UPDTUmount reads, to choose between a forced and a
 * recursive unmount. Every outside value put into a command line goes through shell_quote.
 */
#include "libtarn/proc/execute.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/shell_quote.h"
#include "libtarn/volume/fs_info.h"

namespace {

constexpr const char kModule[] = "execute";
// Exit status reported for a shell that could not run or did not exit.
constexpr int kShellFailed = 255;

// Zero until UPDTSetNetworkInstall stores another value; any non-zero value makes UPDTUmount pass
// -f instead of -R.
int network_install_flag = 0;

// The exit status of command run through the shell, 0-255.
[[nodiscard]] int shell_exit_status(const std::string& command) {
  ChildEnd end = proc_run_shell(command.c_str());
  // A shell that never started or was ended by a signal has no exit status, so it is reported as
  // 255, the same number a shell exiting with 255 gives.
  return end.exited() ? end.exit_status() : kShellFailed;
}

}  // namespace

void UPDTSetNetworkInstall(int network_install) { network_install_flag = network_install; }

int UPDTExecute(const char* command) {
  if (command == nullptr) {
    return -1;
  }
  ChildEnd end = proc_run_shell(command);
  if (!end.started()) {
    TLOG(LOG_ERR, kModule, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
         command, -1);
    return -1;
  }
  // A shell killed before it could exit did not do its work.
  if (end.signaled()) {
    TLOG(LOG_ERR, kModule, "%s(%d): cmd=[%s] ended by signal %d", __func__, __LINE__, command,
         end.signal());
    return -1;
  }
  int ret = end.exit_status();
  if (ret != 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
         command, ret);
    return -1;
  }
  return 0;
}

int UPDTUmount(const char* mount_point) {
  if (mount_point == nullptr) {
    return kShellFailed;
  }
  const char* how = network_install_flag ? "-f" : "-R";
  // The mount point is quoted, so a blank or a ';' in it stays inside the single path argument
  // umount gets.
  return shell_exit_status(std::string("/bin/umount ") + how + " " + shell_quote(mount_point));
}

int UPDTMountRootPartition(const char* device) {
  if (device == nullptr) {
    return kShellFailed;
  }
  errno = 0;
  int status = shell_exit_status("/bin/mkdir -p " + shell_quote(kRootMount) + " > /dev/null 2>&1");
  if (status != 0 && errno != EEXIST) {
    TLOG(LOG_ERR, kModule, "fail to make directory :%s", kRootMount);
    return status;
  }
  FS_INFO* raw = nullptr;
  int mounted = fs_info_get(kRootMount, &raw);
  FsInfoPtr info(raw);
  // Only the same device already at kRootMount counts as done; another device mounted there falls
  // through to a second mount on top of it.
  if (mounted == 1 && info != nullptr && std::strcmp(info->device, device) == 0) {
    TLOG(LOG_ERR, kModule, "already mounted. dev=%s, path=%s", device, kRootMount);
    return 0;
  }
  status = shell_exit_status("/bin/mount " + shell_quote(device) + " " + shell_quote(kRootMount));
  if (status != 0) {
    TLOG(LOG_ERR, kModule, "mount root partition failed. devPath=%s, path=%s", device, kRootMount);
  }
  return status;
}
