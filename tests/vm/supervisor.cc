// vm_supervisor: runs a program (the updater) in the test VM under a seccomp
// filter whose notifications it answers, standing in for the platform
// kernel where Debian's kernel has nothing, and telling the host what the
// flash stage does.
//
//   vm_supervisor [--hold EVENT]... [--fail-writes DEVICE] [--driver-buffer R,L]
//                 -- PROGRAM [ARGUMENT...]
//
// The filter covers the program and every child it starts:
// - the FIS-entry request 0x401C4D17, which a stock MTD driver does not know,
//   is carried out here as the platform kernel does it: the record of that
//   name in the FIS directory device the request came through gets the flash
//   base, size and data length, the directory's erase block erased and
//   programmed again through the real driver (nothing when the record holds
//   the values already);
// - MEMERASE, MEMLOCK, MEMUNLOCK and the window request 0x40084D16 are only
//   reported and go on to the driver, which answers them as it does;
// - each progress report (the unlock of "/tmp/update.progress") is reported
//   with the value written;
// - with --fail-writes, the first three writes (write, pwrite64) of a
//   process named "updater" to DEVICE fail with EIO: one ends each of the
//   updater's three tries, and the rollback's writes after them go through;
// - with --driver-buffer, the platform's system call 405 answers R when
//   reserving and L when releasing (errno numbers; 0 is success); otherwise
//   the kernel answers it (ENOSYS).
//
// Every event is one line "vm-event: TEXT" on standard error (the VM's
// console). With --hold EVENT, when TEXT equals EVENT the line "vm-hold: TEXT"
// follows and the caller is held for good: the host cuts the power there.
// An event "fis-erased NAME" is reported between the erase and the program
// of a FIS record's block.
//
// Exit status: the program's (128 + signal when killed), or 125 when the
// supervisor itself failed.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/appliance/flashsim/fis_record.h"
#include "tests/appliance/flashsim/mtd_abi.h"

namespace {

using flashsim::EraseInfoUser;
using flashsim::FisEntryUpdate;
using flashsim::kFisRecordSize;
using flashsim::MtdInfoUser;
using flashsim::PartitionWindow;

// The platform's system call that reserves (1) or releases (0) the MTD
// driver's buffer.
constexpr long kDriverBufferSyscall = 405;

#if defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#else
#error "vm_supervisor: unknown architecture"
#endif

constexpr int kFailed = 125;
constexpr char kProgressFile[] = "/tmp/update.progress";

struct Options {
  std::vector<std::string> holds;
  std::string fail_writes;
  int writes_to_fail = 3;
  bool driver_buffer = false;
  int reserve_errno = 0;
  int release_errno = 0;
  char** program = nullptr;
};

Options options;

void Say(const char* kind, const std::string& text) {
  std::string line = std::string(kind) + ": " + text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // The console is all there is to tell.
  }
}

// Reports an event; holds the caller for good when the host asked to cut
// the power there.
void Event(const std::string& text) {
  Say("vm-event", text);
  for (const std::string& hold : options.holds) {
    if (hold == text) {
      Say("vm-hold", text);
      for (;;) pause();
    }
  }
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string FdPath(pid_t pid, uint64_t fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(fd));
  char target[256];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

std::string Comm(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  char name[32] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t length = read(fd, name, sizeof name - 1);
  close(fd);
  std::string text(name, length > 0 ? static_cast<size_t>(length) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool ReadMemory(pid_t pid, uint64_t address, void* buffer, size_t length) {
  struct iovec local {
    buffer, length
  };
  struct iovec remote {
    reinterpret_cast<void*>(address), length
  };
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// The record of update's name on the FIS directory device gets its values,
// as the platform kernel's request does: 0 or an errno.
int RewriteFisRecord(const std::string& device, const FisEntryUpdate& update) {
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  MtdInfoUser info{};
  int result = 0;
  std::vector<unsigned char> directory;
  if (ioctl(fd, flashsim::kMemGetInfo, &info) != 0 || info.erasesize == 0) {
    result = EIO;
  } else {
    directory.resize(info.size);
    if (pread(fd, directory.data(), directory.size(), 0) != static_cast<ssize_t>(info.size))
      result = EIO;
  }
  const std::string name(update.name, strnlen(update.name, sizeof update.name));
  size_t at = 0;
  for (; result == 0; at += kFisRecordSize) {
    if (at + kFisRecordSize > directory.size() ||
        flashsim::FisRecordEndsDirectory(&directory[at])) {
      result = ENOENT;
    } else if (strcasecmp(flashsim::FisRecordName(&directory[at]).c_str(), name.c_str()) == 0) {
      break;
    }
  }
  if (result == 0) {
    std::vector<unsigned char> before(
        directory.begin() + static_cast<ptrdiff_t>(at),
        directory.begin() + static_cast<ptrdiff_t>(at + kFisRecordSize));
    flashsim::SetFisRecordFields(&directory[at], update.flash_base, update.size,
                                 update.data_length);
    if (std::memcmp(before.data(), &directory[at], kFisRecordSize) != 0) {
      const uint32_t block = static_cast<uint32_t>(at / info.erasesize * info.erasesize);
      EraseInfoUser erase{block, info.erasesize};
      // On the platform's NOR flash the erase is done once asked; the
      // driver here keeps it in the page cache until the device is closed.
      if (ioctl(fd, flashsim::kMemErase, &erase) != 0) {
        result = errno;
      } else {
        fd = close(fd) == 0 ? open(device.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (fd < 0) {
          result = EIO;
        } else {
          Event("fis-erased " + name);
          if (pwrite(fd, &directory[block], info.erasesize, block) !=
              static_cast<ssize_t>(info.erasesize))
            result = EIO;
        }
      }
    }
  }
  // Closing a device opened for writing syncs the driver's writes.
  if (fd >= 0 && close(fd) != 0 && result == 0) result = EIO;
  return result;
}

// What to answer a notification: go on to the kernel, or the error (0 for
// success) to return in its place.
struct Answer {
  bool go_on = true;
  int error = 0;
};

Answer Handle(const struct seccomp_notif& note) {
  const pid_t pid = static_cast<pid_t>(note.pid);
  const __u64* args = note.data.args;
  const int nr = note.data.nr;
  if (nr == SYS_flock) {
    if (FdPath(pid, args[0]) == kProgressFile) {
      char text[16] = {};
      const int fd = open(kProgressFile, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const ssize_t length = read(fd, text, sizeof text - 1);
        close(fd);
        std::string value(text, length > 0 ? static_cast<size_t>(length) : 0);
        value = value.substr(0, value.find(':', 2));
        Event("progress " + value);
      }
    }
    return {};
  }
  if (nr == SYS_write || nr == SYS_pwrite64) {
    if (options.writes_to_fail > 0 && FdPath(pid, args[0]) == options.fail_writes &&
        Comm(pid) == "updater") {
      --options.writes_to_fail;
      Event("write failed " + options.fail_writes);
      return {false, EIO};
    }
    return {};
  }
  if (nr == kDriverBufferSyscall) {
    Event(std::string("driver buffer ") + (args[0] == 1 ? "reserve" : "release"));
    return {false, args[0] == 1 ? options.reserve_errno : options.release_errno};
  }
  // ioctl
  const std::string device = FdPath(pid, args[0]);
  const uint32_t request = static_cast<uint32_t>(args[1]);
  if (request == flashsim::kUpdateFisEntry) {
    FisEntryUpdate update{};
    if (!ReadMemory(pid, args[2], &update, sizeof update)) return {false, EFAULT};
    const std::string name(update.name, strnlen(update.name, sizeof update.name));
    Event("fis " + name + " " + Hex(update.flash_base) + " " + Hex(update.size) + " " +
          Hex(update.data_length));
    return {false, RewriteFisRecord(device, update)};
  }
  EraseInfoUser range{};
  PartitionWindow window{};
  if (request == flashsim::kSetPartitionWindow &&
      ReadMemory(pid, args[2], &window, sizeof window)) {
    Event("window " + device + " " + Hex(window.flash_base) + " " + Hex(window.size));
  } else if (ReadMemory(pid, args[2], &range, sizeof range)) {
    const char* kind = request == flashsim::kMemErase  ? "erase"
                       : request == flashsim::kMemLock ? "lock"
                                                       : "unlock";
    Event(std::string(kind) + " " + device + " " + Hex(range.start) + " " + Hex(range.length));
  }
  return {};
}

// The filter: the calls above go to the supervisor, everything else runs.
std::vector<struct sock_filter> Filter() {
  std::vector<struct sock_filter> code;
  auto add = [&code](uint16_t op, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    code.push_back(BPF_JUMP(op, k, jt, jf));
  };
  auto load = [&add](uint32_t offset) { add(BPF_LD | BPF_W | BPF_ABS, offset); };
  const uint32_t nr = offsetof(struct seccomp_data, nr);
  const auto low_arg = [](int n) {
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * n);
  };
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
  load(offsetof(struct seccomp_data, arch));
  add(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  add(BPF_RET | BPF_K, kAllow);
  load(nr);
  // ioctl: the MTD requests named
  const uint32_t requests[] = {static_cast<uint32_t>(flashsim::kMemErase),
                               static_cast<uint32_t>(flashsim::kMemLock),
                               static_cast<uint32_t>(flashsim::kMemUnlock),
                               static_cast<uint32_t>(flashsim::kSetPartitionWindow),
                               static_cast<uint32_t>(flashsim::kUpdateFisEntry)};
  constexpr uint8_t kRequests = std::size(requests);
  // Past the load, the comparisons and the two returns when not ioctl.
  add(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, kRequests + 3);
  load(low_arg(1));
  for (uint8_t i = 0; i < kRequests; ++i) {
    // A match jumps to the notify return, after the last comparison.
    add(BPF_JMP | BPF_JEQ | BPF_K, requests[i], kRequests - 1 - i, i + 1 == kRequests ? 1 : 0);
  }
  add(BPF_RET | BPF_K, kNotify);
  add(BPF_RET | BPF_K, kAllow);
  // flock(fd, LOCK_UN): a progress report has been written
  add(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 3);
  load(low_arg(1));
  add(BPF_JMP | BPF_JEQ | BPF_K, LOCK_UN, 0, 1);
  add(BPF_RET | BPF_K, kNotify);
  load(nr);
  if (options.driver_buffer) {
    add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kDriverBufferSyscall), 0, 1);
    add(BPF_RET | BPF_K, kNotify);
  }
  if (!options.fail_writes.empty()) {
    // write and pwrite64 on descriptors past the standard three
    add(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 1, 0);
    add(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 0, 3);
    load(low_arg(0));
    add(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1);
    add(BPF_RET | BPF_K, kNotify);
  }
  add(BPF_RET | BPF_K, kAllow);
  return code;
}

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "vm_supervisor: %s\nusage: vm_supervisor [--hold EVENT]... [--fail-writes DEVICE] "
               "[--driver-buffer R,L] -- PROGRAM [ARGUMENT...]\n",
               problem);
  std::exit(2);
}

void ParseOptions(int argc, char** argv) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) Usage("an option lacks its value");
    const char* value = argv[++i];
    if (option == "--hold") {
      options.holds.emplace_back(value);
    } else if (option == "--fail-writes") {
      options.fail_writes = value;
    } else if (option == "--driver-buffer") {
      if (std::sscanf(value, "%d,%d", &options.reserve_errno, &options.release_errno) != 2)
        Usage("--driver-buffer takes two errno numbers: R,L");
      options.driver_buffer = true;
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  if (i + 1 >= argc) Usage("no program");
  options.program = argv + i + 1;
}

bool SendFd(int socket, int fd) {
  char data = 0;
  struct iovec io {
    &data, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &message, 0) == 1;
}

int ReceiveFd(int socket) {
  char data = 0;
  struct iovec io {
    &data, 1
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(socket, &message, 0) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

int ExitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  ParseOptions(argc, argv);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    std::perror("vm_supervisor: socketpair");
    return kFailed;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("vm_supervisor: fork");
    return kFailed;
  }
  if (child == 0) {
    std::vector<struct sock_filter> code = Filter();
    struct sock_fprog program {
      static_cast<unsigned short>(code.size()), code.data()
    };
    const long listener = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                              ? syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                        SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)
                              : -1;
    if (listener < 0 || !SendFd(sockets[1], static_cast<int>(listener))) {
      std::perror("vm_supervisor: seccomp filter");
      _exit(kFailed);
    }
    close(static_cast<int>(listener));
    execv(options.program[0], options.program);
    std::fprintf(stderr, "vm_supervisor: %s: %s\n", options.program[0], std::strerror(errno));
    _exit(127);
  }
  close(sockets[1]);
  const int listener = ReceiveFd(sockets[0]);
  if (listener < 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return kFailed;
  }
  struct seccomp_notif_sizes sizes {};
  syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
  std::vector<char> note_buffer(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> reply_buffer(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return ExitStatus(status);
    struct pollfd waiting {
      listener, POLLIN, 0
    };
    if (poll(&waiting, 1, 100) <= 0 || (waiting.revents & POLLIN) == 0) continue;
    std::memset(note_buffer.data(), 0, note_buffer.size());
    auto* note = reinterpret_cast<struct seccomp_notif*>(note_buffer.data());
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, note) != 0) continue;
    const Answer answer = Handle(*note);
    std::memset(reply_buffer.data(), 0, reply_buffer.size());
    auto* reply = reinterpret_cast<struct seccomp_notif_resp*>(reply_buffer.data());
    reply->id = note->id;
    if (answer.go_on) {
      reply->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      reply->error = -answer.error;
      reply->val = 0;
    }
    // A caller that died meanwhile makes the reply fail; nothing to do then.
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, reply);
  }
}
