// flashsim STATE_DIR MOUNTPOINT
//
// Serves the simulated NOR flash of STATE_DIR as mtd0 ... mtdN under MOUNTPOINT,
// beside the `progress` file, in the foreground until unmounted or ended by
// SIGTERM (exit status 0 either way; 1 when the state cannot be loaded or the
// mount fails). One thread serves every request, so the device state needs no
// locks; flock on the files is left to the kernel.
//
// STATE_DIR:
//   flash.img         the whole flash; erased bytes are 0xFF
//   layout            erase block size and partition windows (layout_file.h);
//                     rewritten when a window is moved
//   locks             optional, kept up to date: locked runs of erase blocks,
//                     "<flash offset> <length>" per line
//   timing            optional: the NOR timing model (timing_file.h); with it
//                     every request is held for the chip's time for its work
//   counters          rewritten after every operation: requests of each kind
//                     and the flash work (erased blocks, programmed and read
//                     bytes) per mtd file (counters_file.h)
//   faults            optional, re-read at every operation (1-based counts
//                     over all mtd files from the start, as in counters):
//                       <kind> N       fail call N of that kind with EIO; kinds:
//                                      getinfo regioncount erase write read lock
//                                      unlock resize fisentry, and request
//                                      (resize and fisentry counted together)
//                       write|erase N T  call N fails, and so do the next T-1
//                                      of its kind that touch its flash range
//                       kill <kind> N  call N of that kind does half its work
//                                      (a write programs the first half of
//                                      its bytes, an erase clears the first
//                                      half of its range; others do none),
//                                      then the caller's process group is
//                                      killed with SIGKILL
//                       kill progress T  a write of the progress file whose
//                                      text starts with T kills its caller
//                                      so, once written
//                       corrupt N      write call N stores the inverted bytes
//                       erasesize B    MEMGETINFO reports B as erase block size
//                       getinfo always every MEMGETINFO fails with EIO
//                       stock KIND...  answer those requests as a stock MTD
//                                      driver does, uncounted: lock, unlock
//                                      EOPNOTSUPP; resize, fisentry (the
//                                      platform's own) ENOTTY
//   reload            created by a test that rewrote flash.img, layout and
//                     locks between runs: the next request takes layout and
//                     locks in again and removes the file
//   ops.log           appended, one line per operation, " -> ERRNAME" after a
//                     failed one, " -> killed" after a killing one and
//                     " -> corrupted" after a corrupted write:
//                       open mtd1 | getinfo mtd1 | regioncount mtd1
//                       read mtd1 <offset> <length> | write mtd1 <offset> <length>
//                       erase|lock|unlock mtd1 <start> <length>
//                       request 0x40084D16 mtd2 <flash base> <size>
//                       request 0x401C4D17 mtd4 <flash base> <size> <data length> <name>
//                       ioctl <request> mtd1   (not supported: ENOTTY)
//                       reload | progress <T> -> killed
//   progress, progress.history   content of the progress file, and each write
//                     to it as one line
//
// Errors: EINVAL for erase, lock and window requests outside the window or
// not on erase-block borders and for an erase that touches a locked block;
// EROFS for a write into a locked block; ENOSPC for a write at or past the
// window end; ENOENT for a FIS record name not in the directory.
#define FUSE_USE_VERSION 35

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/appliance/flashsim/flash_device.h"
#include "tests/appliance/flashsim/progress_file.h"

namespace {

using flashsim::FlashDevice;
using flashsim::ProgressFile;

constexpr char kProgressName[] = "progress";
// File handle of the progress file; mtd files use their window index.
constexpr uint64_t kProgressHandle = ~uint64_t{0};

struct Simulator {
  std::unique_ptr<FlashDevice> device;
  std::unique_ptr<ProgressFile> progress;
  struct timespec started {};
};

Simulator& State() { return *static_cast<Simulator*>(fuse_get_context()->private_data); }

// Handle of the file at path ("/mtd1"), or -ENOENT.
int64_t Lookup(const char* path) {
  if (path[0] != '/') return -ENOENT;
  const std::string name(path + 1);
  if (name == kProgressName) return static_cast<int64_t>(kProgressHandle);
  const int window = State().device->FindWindow(name);
  return window >= 0 ? window : -ENOENT;
}

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  // Device contents and sizes change behind the kernel's back (erase, window
  // moves), so nothing may be cached.
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  Simulator& state = State();
  *st = {};
  st->st_atim = st->st_mtim = st->st_ctim = state.started;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const int64_t handle = Lookup(path);
  if (handle == -ENOENT) return -ENOENT;
  // The progress file stands in for one the updater made (root's, written
  // by nobody else); the windows stand in for the MTD devices.
  st->st_mode = S_IFREG | (static_cast<uint64_t>(handle) == kProgressHandle ? 0644 : 0666);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(static_cast<uint64_t>(handle) == kProgressHandle
                                       ? state.progress->Size()
                                       : state.device->WindowSize(handle));
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  const FlashDevice& device = *State().device;
  for (size_t i = 0; i < device.WindowCount(); ++i) {
    fill(buffer, device.FileName(i).c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
  }
  fill(buffer, kProgressName, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int Open(const char* path, struct fuse_file_info* info) {
  const int64_t handle = Lookup(path);
  if (handle == -ENOENT) return -ENOENT;
  info->fh = static_cast<uint64_t>(handle);
  info->direct_io = 1;
  if (info->fh != kProgressHandle) State().device->NoteOpen(info->fh);
  return 0;
}

int Read(const char*, char* buffer, size_t length, off_t offset, struct fuse_file_info* info) {
  Simulator& state = State();
  if (info->fh == kProgressHandle)
    return static_cast<int>(state.progress->Read(buffer, length, offset));
  state.device->NoteCaller(fuse_get_context()->pid);
  return static_cast<int>(state.device->Read(info->fh, buffer, length, offset));
}

int Write(const char*, const char* buffer, size_t length, off_t offset,
          struct fuse_file_info* info) {
  Simulator& state = State();
  if (info->fh == kProgressHandle) {
    const int written = static_cast<int>(state.progress->Write(buffer, length, offset));
    state.device->NoteCaller(fuse_get_context()->pid);
    state.device->NoteProgress(std::string(buffer, length));
    return written;
  }
  state.device->NoteCaller(fuse_get_context()->pid);
  return static_cast<int>(state.device->Write(info->fh, buffer, length, offset));
}

// Truncating an mtd file changes nothing, as on a character device: `dd of=`
// opens its output with O_TRUNC.
int Truncate(const char* path, off_t size, struct fuse_file_info*) {
  const int64_t handle = Lookup(path);
  if (handle == -ENOENT) return -ENOENT;
  if (static_cast<uint64_t>(handle) == kProgressHandle) return State().progress->Truncate(size);
  return 0;
}

int Ioctl(const char*, unsigned int request, void*, struct fuse_file_info* info, unsigned int flags,
          void* data) {
  if ((flags & FUSE_IOCTL_COMPAT) != 0) return -ENOSYS;
  if (info->fh == kProgressHandle) return -ENOTTY;
  State().device->NoteCaller(fuse_get_context()->pid);
  return State().device->Control(info->fh, request, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flashsim STATE_DIR MOUNTPOINT\n");
    return 2;
  }
  char state_dir[PATH_MAX];
  if (realpath(argv[1], state_dir) == nullptr) {
    std::fprintf(stderr, "flashsim: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  Simulator simulator;
  std::string error;
  simulator.device = FlashDevice::Open(state_dir, &error);
  if (simulator.device) simulator.progress = ProgressFile::Open(state_dir, &error);
  if (!simulator.device || !simulator.progress) {
    std::fprintf(stderr, "flashsim: %s\n", error.c_str());
    return 1;
  }
  clock_gettime(CLOCK_REALTIME, &simulator.started);

  struct fuse_operations operations {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.truncate = Truncate;
  operations.ioctl = Ioctl;

  // allow_other lets processes of a chroot or another namespace use the files.
  char program[] = "flashsim";
  char option[] = "-o";
  char options[] = "allow_other,default_permissions,fsname=flashsim,subtype=flashsim";
  char* fuse_argv[] = {program, option, options, nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, &simulator);
  if (fuse == nullptr) return 1;
  int result = 1;
  if (fuse_mount(fuse, argv[2]) == 0) {
    if (fuse_set_signal_handlers(fuse_get_session(fuse)) == 0) {
      // The loop ends with 0 when unmounted, or with the number of the signal
      // that asked it to stop; both are a normal end.
      const int ended = fuse_loop(fuse);
      result = ended == 0 || ended == SIGTERM || ended == SIGINT || ended == SIGHUP ? 0 : 1;
      fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
  }
  fuse_destroy(fuse);
  fuse_opt_free_args(&args);
  return result;
}
