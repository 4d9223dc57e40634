/*
 * Tests the shell runner and the mount helpers against real shells, syslog and mounts. UPDTExecute
 * is checked on exit codes, a missing program, a killed shell, a null command and on the exact
 * text it logs. The mount tests run inside EXPECT_IN_PRIVATE_ROOT, and each lambda reports its
 * collected failures through check.text(). UPDTMountRootPartition and UPDTUmount are driven with
 * device and mount-point strings that hold blanks or a ';', and each test then checks that no
 * extra command ran.
 */
#include "libtarn/proc/execute.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libtarn/proc/shell_quote.h"
#include "libtarn/volume/fs_info.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(UPDTExecute, OnlyAShellThatExitsWithZeroSucceeds) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string made = dir.file("made");
  // Each command goes to UPDTExecute unchanged; result is 0 only for a shell exiting with 0, and
  // -1 for a non-zero exit, a program the shell cannot find, or the shell killing itself with $$.
  const struct {
    std::string command;
    int result;
  } cases[] = {
      {.command = "exit 0", .result = 0},
      {.command = "touch " + shell_quote(made), .result = 0},
      {.command = "exit 3", .result = -1},
      {.command = "exit 255", .result = -1},
      {.command = "/no/such/program", .result = -1},
      {.command = "kill -KILL $$", .result = -1},  // the shell itself killed: not a success
      {.command = "kill -TERM $$", .result = -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UPDTExecute(c.command.c_str()), c.result) << c.command;
  }
  // The touch case proves that a successful command really ran, not only that 0 came back.
  EXPECT_TRUE(fs::exists(made));
  EXPECT_EQ(UPDTExecute(nullptr), -1);
}

TEST(UPDTExecute, LogsTheCommandAndWhatWentWrong) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    private_root::SyslogCapture log;
    check.expect(log.ok(), "syslog capture");
    const struct {
      const char* command;
      // The expected text is matched against the end of the message, because the start holds
      // __LINE__, which changes with every edit of execute.cc.
      const char* logged;  // end of the one message expected, or null for none
    } cases[] = {
        {.command = "exit 0", .logged = nullptr},
        {.command = "exit 3", .logged = "): failed to execute cmd=[exit 3], ret = 3"},
        {.command = "kill -KILL $$", .logged = "): cmd=[kill -KILL $$] ended by signal 9"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(UPDTExecute(c.command), c.logged == nullptr ? 0 : -1) << c.command;
      std::vector<private_root::SyslogMessage> messages;
      // Messages are drained after every call, so each count below belongs to one command.
      log.Drain(messages);
      if (c.logged == nullptr) {
        check.expect_eq(messages.size(), 0u, std::string("messages for ") + c.command);
        continue;
      }
      check.expect_eq(messages.size(), 1u, std::string("messages for ") + c.command);
      if (messages.size() != 1) {
        continue;
      }
      const std::string& text = messages[0].text;
      check.expect_eq(messages[0].priority, LOG_ERR, text);
      // "execute:" is the module name the logger puts first, and " UPDTExecute(" is __func__
      // followed by the bracket that holds the line number.
      check.expect(
          text.rfind("execute:", 0) == 0 && text.find(" UPDTExecute(") != std::string::npos,
          "prefix of " + text);
      // Suffix check: for "exit 3" the message must end in "): failed to execute cmd=[exit 3], ret
      // = 3", and for SIGKILL it must end in "ended by signal 9".
      check.expect(
          text.size() >= std::strlen(c.logged) &&
              text.compare(text.size() - std::strlen(c.logged), std::string::npos, c.logged) == 0,
          "text of " + text);
    }
    return check.text();
  });
}

// Counts the entries for one mount point in the mount table.
int mount_entries(const std::string& dir) {
  std::ifstream table("/proc/mounts");
  std::string device, mount_point, rest;
  int count = 0;
  while (table >> device >> mount_point && std::getline(table, rest)) {
    count += mount_point == dir ? 1 : 0;
  }
  return count;
}

// A loop-backed ext4 file system mounted at dir; its device, or "".
std::string loop_file_system(const std::string& dir, private_root::CheckFailures& check) {
  fs::create_directories(dir);
  // Creates an empty image file, which truncate then extends to 16 * 1024 * 1024 = 16777216 bytes
  // before mkfs.ext4 formats it.
  std::ofstream("/tmp/root.img").close();
  // made is -1 when truncate fails, otherwise the raw std::system status of mkfs plus mount, which
  // is 0 only when both succeed.
  int made =
      truncate("/tmp/root.img", 16 * 1024 * 1024) == 0
          ? std::system((std::string("/sbin/mkfs.ext4 -q -F /tmp/root.img >/dev/null 2>&1 && ") +
                         "/bin/mount -o loop /tmp/root.img " + dir)
                            .c_str())
          : -1;
  check.expect_eq(made, 0, "loop-backed ext4");
  FS_INFO* raw = nullptr;
  FsInfoPtr info(made == 0 && fs_info_get(dir.c_str(), &raw) == 1 ? raw : nullptr);
  check.expect(info != nullptr, "loop mount visible");
  // The loop device chosen by the kernel is only known from the mount table, so it is read back
  // with fs_info_get; "" tells the caller to stop.
  return info ? info->device : "";
}

TEST(UPDTMountRootPartition, MountsOnceAndQuotesTheDevice) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    const std::string device = loop_file_system("/loopmnt", check);
    if (device.empty()) {
      return check.text();
    }
    check.expect_eq(UPDTMountRootPartition(device.c_str()), 0, "first mount");
    check.expect_eq(mount_entries("/tmpRoot"), 1, "mounted at /tmpRoot");
    FS_INFO* raw = nullptr;
    check.expect_eq(fs_info_get("/tmpRoot", &raw), 1, "fs_info_get /tmpRoot");
    FsInfoPtr info(raw);
    check.expect(info && device == info->device, "device at /tmpRoot");

    // The second call takes the already-mounted branch: it returns 0 and must not stack a second
    // mount on /tmpRoot.
    check.expect_eq(UPDTMountRootPartition(device.c_str()), 0, "already mounted");
    check.expect_eq(mount_entries("/tmpRoot"), 1, "no second mount");

    check.expect(UPDTMountRootPartition("/dev/no_such_device") > 0, "missing device fails");
    // With the name quoted, mount receives the whole string, ';' included, as one device name and
    // fails; the check that follows shows that touch never ran.
    check.expect(UPDTMountRootPartition("x;touch /tmp/pwned") > 0, "hostile device fails");
    check.expect(!fs::exists("/tmp/pwned"), "device name ran a command");
    check.expect_eq(mount_entries("/tmpRoot"), 1, "failed mounts add nothing");
    // Unmounts /tmpRoot recursively first, because the loop mount at /loopmnt is the device behind
    // it.
    std::system("/bin/umount -R /tmpRoot; /bin/umount /loopmnt");
    return check.text();
  });
}

TEST(UPDTMountRootPartition, MountPointThatIsAFileFails) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    // A regular file at /tmpRoot makes "mkdir -p" exit with 1, and UPDTMountRootPartition returns
    // that status before it tries to mount anything.
    std::ofstream("/tmpRoot") << "not a directory";
    check.expect_eq(UPDTMountRootPartition("/dev/sda1"), 1, "mkdir -p exit status");
    check.expect_eq(mount_entries("/tmpRoot"), 0, "nothing mounted");
    return check.text();
  });
}

TEST(UPDTUmount, RecursiveOnARunningSystemForcedWhenInstalling) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    // The inner tmpfs keeps /tmpRoot busy, which separates the forced unmount from the recursive
    // one.
    if (!private_root::MountTmpfs("/tmpRoot", "size=1m", check) ||
        !private_root::MountTmpfs("/tmpRoot/inner", "size=1m", check)) {
      return check.text();
    }
    // Forced but not recursive: the inner mount keeps /tmpRoot busy.
    UPDTSetNetworkInstall(1);
    check.expect(UPDTUmount("/tmpRoot") != 0, "umount -f with a mount below");
    check.expect_eq(mount_entries("/tmpRoot"), 1, "still mounted after -f");
    // The flag is a global in execute.cc and outlives this test, so it is set back to 0 before the
    // -R calls.
    UPDTSetNetworkInstall(0);
    check.expect_eq(UPDTUmount("/tmpRoot"), 0, "umount -R");
    check.expect_eq(mount_entries("/tmpRoot") + mount_entries("/tmpRoot/inner"), 0,
                    "both unmounted");
    // After -R removed both mounts, umount finds nothing at /tmpRoot and returns non-zero.
    check.expect(UPDTUmount("/tmpRoot") != 0, "nothing left to unmount");

    if (!private_root::MountTmpfs("/tmp/a b", "size=1m", check)) {
      return check.text();
    }
    // The blank stays inside the quoted argument, so umount gets "/tmp/a b" as one path.
    check.expect_eq(UPDTUmount("/tmp/a b"), 0, "blank in the mount point");
    check.expect(UPDTUmount("/tmp/x;touch /tmp/pwned") != 0, "hostile mount point");
    check.expect(!fs::exists("/tmp/pwned"), "mount point ran a command");
    return check.text();
  });
}

}  // namespace
