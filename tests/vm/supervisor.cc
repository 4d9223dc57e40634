// vm_supervisor: runs a program (the updater) in the test VM under a seccomp
// filter whose notifications it answers, standing in for the platform
// kernel where Debian's kernel has nothing, and telling the host what the
// flash stage and the boot-file steps do. It also makes the flash's
// partitions at boot, as the platform kernel does from the FIS directory.
//
//   vm_supervisor [--hold EVENT]... [--fail-writes DEVICE] [--driver-buffer R,L]
//                 [--stock-windows] -- PROGRAM [ARGUMENT...]
//   vm_supervisor --partitions KERNEL_NODE FIXED_TABLE
//
// The flash is one block2mtd device over the whole flash ("/dev/flash", the
// master); each partition is an MTD partition of it made with the kernel's
// BLKPG requests, and "/dev/mtdN" is a node of this VM's own /dev pointing at
// the kernel's device of the N-th partition in flash order (the kernel's
// numbers differ: the master is one of them, and a moved partition gets a
// new one).
//
// --partitions makes the master node from the kernel's node of the master,
// finds the FIS directory on the flash (the erase block whose record
// "FIS Directory" names that block as its own base) and makes one partition
// per record, in flash order. A flash without a readable directory (a cut
// inside its rewrite) gets the partitions of FIXED_TABLE ("mtdN OFFSET SIZE
// NAME" per line, the layout the flash was made with), so that the updater
// can still put the directory back. Each partition is reported as
// "vm-partition: mtdN NAME BASE SIZE", then what the kernel answers to the
// partition requests probed on a partition of its own ("vm-kernel: ...").
//
// The filter covers the program and every child it starts:
// - the window request 0x40084D16 moves the partition of the device it came
//   through: a new partition with the requested base and size is added on the
//   master, the device's node is pointed at it, the caller's descriptor is
//   replaced by one of the new partition under the same number (the
//   notifier's add-fd request), and the old partition is deleted. A window
//   equal to the current one is answered at once; one off the erase blocks or
//   past the flash's end gets EINVAL. The kernel's refusals are reported.
//   With --stock-windows the request goes on to the driver, which answers
//   it as a stock kernel does (ENOTTY);
// - the FIS-entry request 0x401C4D17, which a stock MTD driver does not know,
//   is carried out here as the platform kernel does it: the record of that
//   name in the FIS directory device the request came through gets the flash
//   base, size and data length, the directory's erase block erased and
//   programmed again through the real driver (nothing when the record holds
//   the values already);
// - MEMERASE, MEMLOCK and MEMUNLOCK are only reported and go on to the
//   driver, which answers them as it does;
// - each progress report (the unlock of "/tmp/update.progress") is reported
//   with the value written;
// - the boot-file steps on the mounted boot partition ("/tmp/bootmnt") are
//   reported: "write PATH N" before the N-th write to PATH, "fsync PATH"
//   and "rename FROM TO";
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
// "EVENT#N" holds at the N-th such event, "TEXT*" at the first event that
// starts with TEXT. An event "fis-erased NAME" is
// reported between the erase and the program of a FIS record's block.
//
// Exit status: the program's (128 + signal when killed), or 125 when the
// supervisor itself failed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/blkpg.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
#include <map>
#include <string>
#include <vector>

#include "tests/appliance/flashsim/fis_record.h"
#include "tests/appliance/flashsim/mtd_abi.h"

namespace {

using flashsim::EraseInfoUser;
using flashsim::FisEntryUpdate;
using flashsim::FisRecord;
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
// The node of the whole flash (the block2mtd device the partitions are made on).
constexpr char kMaster[] = "/dev/flash";
constexpr char kBootMount[] = "/tmp/bootmnt/";
constexpr char kSysMtd[] = "/sys/class/mtd/";

struct Hold {
  std::string given;  // as given: EVENT or EVENT#N
  std::string event;
  int occurrence = 1;
};

struct Options {
  std::vector<Hold> holds;
  std::string fail_writes;
  int writes_to_fail = 3;
  bool driver_buffer = false;
  bool stock_windows = false;  // the window request goes on to the driver
  int reserve_errno = 0;
  int release_errno = 0;
  char** program = nullptr;
};

Options options;
// How often each event text was reported, for holds at a later occurrence.
std::map<std::string, int> seen;
// Writes to each file of the boot partition so far.
std::map<std::string, int> writes;
int listener = -1;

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
  const int occurrence = ++seen[text];
  for (const Hold& hold : options.holds) {
    const bool prefix = !hold.event.empty() && hold.event.back() == '*';
    const bool matches =
        prefix ? text.compare(0, hold.event.size() - 1, hold.event, 0, hold.event.size() - 1) == 0
               : text == hold.event;
    if (matches && (prefix || hold.occurrence == occurrence)) {
      Say("vm-hold", hold.given);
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

// A NUL-terminated string of pid, read a page at most at a time (a string
// near the end of a mapping must not make the read fail).
std::string ReadString(pid_t pid, uint64_t address) {
  std::string text;
  while (text.size() < 4096) {
    char chunk[256];
    const size_t to_page_end = 4096 - (address % 4096);
    const size_t length = std::min(sizeof chunk, to_page_end);
    if (!ReadMemory(pid, address, chunk, length)) break;
    const size_t end = strnlen(chunk, length);
    text.append(chunk, end);
    if (end < length) break;
    address += length;
  }
  return text;
}

bool OnBootPartition(const std::string& path) {
  return path.rfind(kBootMount, 0) == 0 || path + "/" == kBootMount;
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

std::string ReadText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[128] = {};
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  std::string value(text, length > 0 ? static_cast<size_t>(length) : 0);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// An MTD device of the kernel, as sysfs shows it.
struct KernelMtd {
  int index = -1;
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  dev_t dev = 0;
};

std::vector<KernelMtd> KernelMtds() {
  std::vector<KernelMtd> mtds;
  DIR* dir = opendir(kSysMtd);
  if (dir == nullptr) return mtds;
  while (const struct dirent* entry = readdir(dir)) {
    int index = -1;
    int used = 0;
    if (std::sscanf(entry->d_name, "mtd%d%n", &index, &used) != 1 || entry->d_name[used] != '\0')
      continue;  // not a device, or its read-only twin
    const std::string base = kSysMtd + std::string(entry->d_name) + "/";
    KernelMtd mtd;
    mtd.index = index;
    mtd.name = ReadText(base + "name");
    mtd.offset = std::strtoull(ReadText(base + "offset").c_str(), nullptr, 0);
    mtd.size = std::strtoull(ReadText(base + "size").c_str(), nullptr, 0);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(ReadText(base + "dev").c_str(), "%u:%u", &major_number, &minor_number) == 2)
      mtd.dev = makedev(major_number, minor_number);
    mtds.push_back(mtd);
  }
  closedir(dir);
  return mtds;
}

const KernelMtd* FindMtd(const std::vector<KernelMtd>& mtds, dev_t dev) {
  for (const KernelMtd& mtd : mtds) {
    if (mtd.dev == dev) return &mtd;
  }
  return nullptr;
}

// Points path at the kernel's device dev (a fresh node renamed over it).
bool PointNode(const std::string& path, dev_t dev) {
  const std::string fresh = path + ".new";
  (void)unlink(fresh.c_str());  // a leftover of an earlier attempt, if any
  return mknod(fresh.c_str(), S_IFCHR | 0600, dev) == 0 && rename(fresh.c_str(), path.c_str()) == 0;
}

// BLKPG on the master: 0 or the errno the kernel answered.
int PartitionRequest(int master, int op, int number, const std::string& name, uint64_t base,
                     uint64_t size) {
  struct blkpg_partition partition {};
  partition.start = static_cast<long long>(base);
  partition.length = static_cast<long long>(size);
  partition.pno = number;
  std::snprintf(partition.devname, sizeof partition.devname, "%s", name.c_str());
  struct blkpg_ioctl_arg request {};
  request.op = op;
  request.datalen = sizeof partition;
  request.data = &partition;
  return ioctl(master, BLKPG, &request) == 0 ? 0 : errno;
}

// Adds a partition of the master and finds the kernel's device of it (one
// with that name, base and size that is not `besides`); its index is -1 and
// *error set when the kernel refused or the device cannot be found.
KernelMtd AddPartition(int master, const std::string& name, uint64_t base, uint64_t size,
                       int besides, int* error) {
  *error = PartitionRequest(master, BLKPG_ADD_PARTITION, 0, name, base, size);
  if (*error != 0) {
    Event("kernel refused to add partition " + name + " " + Hex(base) + " " + Hex(size) + ": " +
          std::strerror(*error));
    return {};
  }
  KernelMtd added;
  for (const KernelMtd& mtd : KernelMtds()) {
    if (mtd.name == name && mtd.offset == base && mtd.size == size && mtd.index != besides &&
        mtd.index > added.index)
      added = mtd;
  }
  if (added.index < 0) *error = ENODEV;
  return added;
}

// The flags a descriptor of pid was opened with (from fdinfo), or -1.
int DescriptorFlags(pid_t pid, uint64_t fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%llu", pid,
                static_cast<unsigned long long>(fd));
  const int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return -1;
  char text[512] = {};
  const ssize_t length = read(info, text, sizeof text - 1);
  close(info);
  const char* flags = length > 0 ? std::strstr(text, "flags:") : nullptr;
  return flags == nullptr ? -1 : static_cast<int>(std::strtol(flags + 6, nullptr, 8));
}

// The window request: the partition of `device` moves to `window`. 0 or an
// errno for the caller.
int MoveWindow(const struct seccomp_notif& note, const std::string& device,
               const PartitionWindow& window) {
  struct stat node {};
  if (stat(device.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return ENOTTY;
  const std::vector<KernelMtd> mtds = KernelMtds();
  const KernelMtd* old = FindMtd(mtds, node.st_rdev);
  if (old == nullptr) return ENODEV;
  if (old->offset == window.flash_base && old->size == window.size) return 0;
  const int master = open(kMaster, O_RDWR | O_CLOEXEC);
  if (master < 0) return EIO;
  MtdInfoUser info{};
  int error = ioctl(master, flashsim::kMemGetInfo, &info) == 0 ? 0 : EIO;
  if (error == 0 &&
      (info.erasesize == 0 || window.size == 0 || window.flash_base % info.erasesize != 0 ||
       window.size % info.erasesize != 0 || uint64_t{window.flash_base} + window.size > info.size))
    error = EINVAL;
  KernelMtd added;
  if (error == 0)
    added = AddPartition(master, old->name, window.flash_base, window.size, old->index, &error);
  // The device's name follows, and the caller's descriptor of it: the same
  // number, now on the moved partition.
  if (error == 0 && !PointNode(device, added.dev)) error = errno;
  if (error == 0) {
    const int flags = DescriptorFlags(static_cast<pid_t>(note.pid), note.data.args[0]);
    const int fd = flags < 0 ? -1 : open(device.c_str(), (flags & ~O_CLOEXEC) | O_CLOEXEC);
    if (fd < 0) {
      error = EIO;
    } else {
      struct seccomp_notif_addfd replace {};
      replace.id = note.id;
      replace.flags = SECCOMP_ADDFD_FLAG_SETFD;
      replace.srcfd = static_cast<__u32>(fd);
      replace.newfd = static_cast<__u32>(note.data.args[0]);
      replace.newfd_flags = (flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0;
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &replace) < 0) error = errno;
      close(fd);
    }
  }
  if (error == 0) {
    const int refused = PartitionRequest(master, BLKPG_DEL_PARTITION, old->index, old->name, 0, 0);
    if (refused != 0) {
      Event("kernel refused to delete partition mtd" + std::to_string(old->index) + ": " +
            std::strerror(refused));
    }
    Event("moved " + device + " from mtd" + std::to_string(old->index) + " to mtd" +
          std::to_string(added.index));
  } else if (added.index >= 0) {
    // Back as it was: the node on the old partition, the new one gone.
    (void)PointNode(device, old->dev);
    (void)PartitionRequest(master, BLKPG_DEL_PARTITION, added.index, old->name, 0, 0);
  }
  close(master);
  return error;
}

// Where the FIS directory lies on the flash: the erase block whose records
// include "FIS Directory" with that block as its base. Its records, or none.
std::vector<FisRecord> FindFisDirectory(const std::vector<unsigned char>& flash,
                                        uint32_t erasesize) {
  for (size_t block = 0; block + erasesize <= flash.size(); block += erasesize) {
    std::vector<FisRecord> records;
    bool own = false;
    for (size_t at = block; at + kFisRecordSize <= block + erasesize; at += kFisRecordSize) {
      if (flashsim::FisRecordEndsDirectory(&flash[at])) break;
      records.push_back(flashsim::DecodeFisRecord(&flash[at]));
      own = own || (strcasecmp(records.back().name.c_str(), flashsim::kFisDirectoryName) == 0 &&
                    records.back().flash_base == block);
    }
    if (own) return records;
  }
  return {};
}

std::vector<FisRecord> ReadFixedTable(const std::string& path) {
  std::vector<FisRecord> records;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return records;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long offset = 0;
    unsigned long long size = 0;
    int name_at = 0;
    if (std::sscanf(line, "mtd%*d %llu %llu %n", &offset, &size, &name_at) < 2 || name_at == 0)
      continue;
    std::string name = line + name_at;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    records.push_back({name, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), 0});
  }
  std::fclose(file);
  return records;
}

std::string Answered(int error) { return error == 0 ? "allowed" : std::strerror(error); }

// What the kernel answers to the partition requests the window request
// relies on, and to two it does not, reported for the record: a partition
// overlapping others, deleting one that is open, a resize, a partition
// made on a partition.
void ProbeKernel(int master, const KernelMtd& some_partition, uint32_t erasesize) {
  int error = 0;
  const KernelMtd probe =
      AddPartition(master, "probe", some_partition.offset, erasesize, -1, &error);
  Say("vm-kernel", "add a partition overlapping another: " + Answered(error));
  if (error != 0) return;
  const std::string node = "/dev/.probe";
  const int fd = PointNode(node, probe.dev) ? open(node.c_str(), O_RDWR | O_CLOEXEC) : -1;
  error = PartitionRequest(master, BLKPG_RESIZE_PARTITION, probe.index, "probe",
                           some_partition.offset, 2 * erasesize);
  Say("vm-kernel", "resize a partition: " + Answered(error));
  const int on_partition = open(("/dev/mtd0"), O_RDWR | O_CLOEXEC);
  error = on_partition < 0 ? errno
                           : PartitionRequest(on_partition, BLKPG_ADD_PARTITION, 0, "probe2",
                                              some_partition.offset, erasesize);
  if (on_partition >= 0) close(on_partition);
  Say("vm-kernel", "add a partition on a partition: " + Answered(error));
  error = PartitionRequest(master, BLKPG_DEL_PARTITION, probe.index, "probe", 0, 0);
  Say("vm-kernel",
      std::string("delete a partition ") + (fd >= 0 ? "that is open: " : ": ") + Answered(error));
  if (fd >= 0) {
    char bytes[16];
    Say("vm-kernel", "a read through its open descriptor afterwards: " +
                         Answered(pread(fd, bytes, sizeof bytes, 0) == sizeof bytes ? 0 : errno));
    close(fd);
  }
  (void)unlink(node.c_str());
}

// The partitions of the flash, as the platform kernel makes them at boot.
int MakePartitions(const std::string& kernel_node, const std::string& fixed_table) {
  struct stat node {};
  if (stat(kernel_node.c_str(), &node) != 0 || !PointNode(kMaster, node.st_rdev)) {
    std::perror("vm_supervisor: the flash's master device");
    return kFailed;
  }
  const int master = open(kMaster, O_RDWR | O_CLOEXEC);
  MtdInfoUser info{};
  if (master < 0 || ioctl(master, flashsim::kMemGetInfo, &info) != 0 || info.erasesize == 0) {
    std::perror("vm_supervisor: /dev/flash");
    return kFailed;
  }
  std::vector<unsigned char> flash(info.size);
  if (pread(master, flash.data(), flash.size(), 0) != static_cast<ssize_t>(flash.size())) {
    std::perror("vm_supervisor: reading the flash");
    return kFailed;
  }
  std::vector<FisRecord> records = FindFisDirectory(flash, info.erasesize);
  if (records.empty()) {
    Say("vm-partitions", "no FIS directory on the flash: the fixed table");
    records = ReadFixedTable(fixed_table);
  }
  std::stable_sort(records.begin(), records.end(), [](const FisRecord& a, const FisRecord& b) {
    return a.flash_base < b.flash_base;
  });
  int result = records.empty() ? kFailed : 0;
  for (size_t i = 0; i < records.size() && result == 0; ++i) {
    const FisRecord& record = records[i];
    int error = 0;
    const KernelMtd added =
        AddPartition(master, record.name, record.flash_base, record.size, -1, &error);
    const std::string path = "/dev/mtd" + std::to_string(i);
    if (error != 0 || !PointNode(path, added.dev)) {
      std::fprintf(stderr, "vm_supervisor: partition %s: %s\n", record.name.c_str(),
                   std::strerror(error != 0 ? error : errno));
      result = kFailed;
    } else {
      Say("vm-partition", "mtd" + std::to_string(i) + " " + record.name + " " +
                              Hex(record.flash_base) + " " + Hex(record.size) + " (kernel mtd" +
                              std::to_string(added.index) + ")");
    }
  }
  if (result == 0) {
    for (const KernelMtd& mtd : KernelMtds()) {
      if (mtd.name == records.front().name) {
        ProbeKernel(master, mtd, info.erasesize);
        break;
      }
    }
  }
  close(master);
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
    const std::string path = FdPath(pid, args[0]);
    if (options.writes_to_fail > 0 && path == options.fail_writes && Comm(pid) == "updater") {
      --options.writes_to_fail;
      Event("write failed " + options.fail_writes);
      return {false, EIO};
    }
    if (OnBootPartition(path)) Event("write " + path + " " + std::to_string(++writes[path]));
    return {};
  }
  if (nr == SYS_fsync || nr == SYS_fdatasync) {
    const std::string path = FdPath(pid, args[0]);
    if (OnBootPartition(path)) Event("fsync " + path);
    return {};
  }
  if (nr == SYS_renameat || nr == SYS_renameat2) {
    // The updater names both with absolute paths.
    const std::string from = ReadString(pid, args[1]);
    const std::string to = ReadString(pid, args[3]);
    if (OnBootPartition(from) || OnBootPartition(to)) Event("rename " + from + " " + to);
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
  if (request == flashsim::kSetPartitionWindow) {
    PartitionWindow window{};
    if (!ReadMemory(pid, args[2], &window, sizeof window)) return {false, EFAULT};
    Event("window " + device + " " + Hex(window.flash_base) + " " + Hex(window.size));
    if (options.stock_windows) return {};
    return {false, MoveWindow(note, device, window)};
  }
  EraseInfoUser range{};
  if (ReadMemory(pid, args[2], &range, sizeof range)) {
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
  // syncs and renames, for the boot-file events
  for (const long call : {SYS_fsync, SYS_fdatasync, SYS_renameat, SYS_renameat2}) {
    add(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1);
    add(BPF_RET | BPF_K, kNotify);
  }
  // write and pwrite64 on descriptors past the standard three
  add(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 1, 0);
  add(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 0, 3);
  load(low_arg(0));
  add(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1);
  add(BPF_RET | BPF_K, kNotify);
  add(BPF_RET | BPF_K, kAllow);
  return code;
}

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "vm_supervisor: %s\nusage: vm_supervisor [--hold EVENT]... [--fail-writes DEVICE] "
               "[--driver-buffer R,L] [--stock-windows] -- PROGRAM [ARGUMENT...]\n"
               "       vm_supervisor --partitions KERNEL_NODE FIXED_TABLE\n",
               problem);
  std::exit(2);
}

void ParseOptions(int argc, char** argv) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (option == "--stock-windows") {
      options.stock_windows = true;
      continue;
    }
    if (i + 1 >= argc) Usage("an option lacks its value");
    const char* value = argv[++i];
    if (option == "--hold") {
      Hold hold{value, value, 1};
      const size_t mark = hold.given.rfind('#');
      if (mark != std::string::npos) {
        hold.event = hold.given.substr(0, mark);
        hold.occurrence = std::atoi(hold.given.c_str() + mark + 1);
        if (hold.occurrence < 1) Usage("--hold EVENT#N takes a count from 1");
      }
      options.holds.push_back(hold);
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
  if (argc >= 2 && std::strcmp(argv[1], "--partitions") == 0) {
    if (argc != 4) Usage("--partitions takes the kernel's node of the flash and the fixed table");
    return MakePartitions(argv[2], argv[3]);
  }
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
  listener = ReceiveFd(sockets[0]);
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
