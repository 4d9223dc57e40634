#include "tests/appliance/appliance_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "tests/appliance/bind_target.h"
#include "tests/appliance/file_io.h"
#include "tests/appliance/standin_record.h"
#include "tests/appliance/syslog_sink.h"

namespace appliance {

// Every path is derived from the one state directory: "/s" gives root "/s/root" and the simulator
// log "/s/flashsim.log".
StatePaths::StatePaths(std::string state_dir)
    : dir(std::move(state_dir)),
      root(dir + "/root"),
      layers(dir + "/layers"),
      images(dir + "/images"),
      flash(dir + "/flash"),
      flash_mount(dir + "/flashmnt"),
      proc(dir + "/proc"),
      run(dir + "/run"),
      syslog(dir + "/syslog"),
      loops(dir + "/loops"),
      flashsim_log(dir + "/flashsim.log") {}

// lay_standins bind-mounts each tool of APPLIANCE_STANDIN_DIR over the listed path inside the
// root.
const std::vector<Standin> kStandins = {
    {"cksum", "/usr/bin/cksum"},          {"sfdisk", "/sbin/sfdisk"},
    {"tarnpkg", "/usr/tarn/bin/tarnpkg"}, {"tarnha", "/usr/tarn/tarnha/sbin/tarnha"},
    {"crm_node", "/bin/crm_node"},        {"crm", "/bin/crm"},
    {"rsync", "/usr/bin/rsync"},
};

// Empty when the build defines no FLASHSIM_BINARY; build_root then skips the simulator even when
// the config asks for flash.
std::string flashsim_binary() {
#ifdef FLASHSIM_BINARY
  return FLASHSIM_BINARY;
#else
  return {};
#endif
}

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Returns false so that callers can write "return fail(...)".
bool fail(std::string* error, const std::string& what) {
  *error = errno_text(what);
  return false;
}

bool mkdirs(const std::string& path, mode_t mode = 0755) {
  // Creates each prefix in turn and accepts ones that already exist: "/a/b" tries "/a" and then
  // "/a/b". The mode applies only to the directories it creates.
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool touch(const std::string& path, mode_t mode = 0644) {
  // Without O_TRUNC, an existing file keeps its content.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  return fd >= 0 && close(fd) == 0;
}

bool mount_tmpfs(const std::string& source, const std::string& target, const std::string& options,
                 std::string* error) {
  if (!mkdirs(target)) return fail(error, "mkdir " + target);
  if (mount(source.c_str(), target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return fail(error, "mount tmpfs on " + target);
  }
  return true;
}

bool bind(const std::string& source, const std::string& target, std::string* error) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return fail(error, "bind " + source + " on " + target);
  }
  return true;
}

// Runs a host program (outside the root) and waits; its output goes to
// *output.
bool run_host(const std::vector<std::string>& argv, std::string* output) {
  // Standard output and standard error share one pipe, so the output holds both, in the order they
  // were written.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a full path; 127 marks a program that could
    // not be started.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write end so that read_all reaches end of file once the child is gone.
  // The pipe is read before waitpid so that a child with a lot of output is not left blocked on a
  // full pipe.
  close(pipe_fds[1]);
  output->append(read_all(pipe_fds[0]).value_or(""));
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Success means a normal exit with status 0; death by a signal counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string first_existing(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    // The first candidate this process may execute wins; none gives an empty string.
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// The host's programs and libraries: merged-/usr symbolic links are copied,
// directories become overlays whose writes land in a tmpfs layer.
bool lay_system_dirs(const StatePaths& paths, std::string* error) {
  // Names the host lacks are skipped. A link is recreated with the same text so that it resolves
  // inside the root. A directory gets an overlay, so writes made in the root land in the layers
  // tmpfs and not on the host.
  for (const char* name : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    std::string host = std::string("/") + name;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;
    std::string target = paths.root + host;
    if (S_ISLNK(st.st_mode)) {
      char link[4096];
      // One byte is kept back for the terminator that readlink does not write.
      ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
      if (n < 0) return fail(error, "readlink " + host);
      link[n] = '\0';
      if (symlink(link, target.c_str()) != 0) return fail(error, "symlink " + target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    std::string upper = paths.layers + "/" + name + ".upper";
    std::string work = paths.layers + "/" + name + ".work";
    if (!mkdirs(upper) || !mkdirs(work) || !mkdirs(target))
      return fail(error, "mkdir for overlay " + host);
    std::string options = "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
      return fail(error, "mount overlay on " + target);
    }
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::optional<std::string> content = read_whole_file(from);
  return content && write_whole_file(to, *content);
}

// What the dynamic linker and the tools need of /etc.
bool lay_etc(const StatePaths& paths, std::string* error) {
  std::string etc = paths.root + "/etc";
  for (const char* name :
       {"ld.so.cache", "ld.so.conf", "passwd", "group", "nsswitch.conf", "localtime"}) {
    // A file the host lacks is simply absent from the root; the copy's result is not checked.
    copy_file(std::string("/etc/") + name, etc + "/" + name);
  }
  if (DIR* dir = opendir("/etc/ld.so.conf.d")) {
    mkdirs(etc + "/ld.so.conf.d");
    while (dirent* entry = readdir(dir)) {
      // Skips ".", ".." and hidden entries.
      if (entry->d_name[0] == '.') continue;
      copy_file(std::string("/etc/ld.so.conf.d/") + entry->d_name,
                etc + "/ld.so.conf.d/" + entry->d_name);
    }
    closedir(dir);
  }
  if (!touch(etc + "/fstab")) return fail(error, "create /etc/fstab");
  // A relative target, so the link resolves to the proc mounted inside the root.
  if (symlink("../proc/self/mounts", (etc + "/mtab").c_str()) != 0)
    return fail(error, "symlink /etc/mtab");
  return true;
}

bool lay_dev(const StatePaths& paths, RootHandles* handles, std::string* error) {
  std::string dev = paths.root + "/dev";
  if (!mount_tmpfs("dev", dev, "mode=0755", error)) return false;
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  for (Node node : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                    Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    std::string path = dev + "/" + node.name;
    // Every account may use these, whatever the umask.
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
      return fail(error, "mknod " + path);
    }
  }
  for (auto [name, target] :
       {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
        std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}}) {
    if (symlink(target, (dev + "/" + name).c_str()) != 0)
      return fail(error, std::string("symlink /dev/") + name);
  }
  mkdirs(dev + "/pts");
  mkdirs(dev + "/shm");
  // syslog_sink_open sets *error when it fails.
  handles->log_socket = syslog_sink_open(dev + "/log", error);
  if (handles->log_socket < 0) return false;
  // O_APPEND without O_TRUNC keeps earlier log contents.
  handles->log_file = open(paths.syslog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (handles->log_file < 0) return fail(error, "create " + paths.syslog);
  return true;
}

bool make_disk(const StatePaths& paths, const std::string& name, uint64_t bytes,
               const std::string& device, RootHandles* handles, std::string* error) {
  // ftruncate gives a sparse image of the asked size, which is formatted on the host and attached
  // to a loop device. The root's device node then carries the loop's device number, so on a model
  // without RAID, images/system.img is read as /dev/sda1 inside the root.
  std::string image = paths.images + "/" + name + ".img";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    return fail(error, "create " + image);
  close(fd);
  std::string mkfs = first_existing({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  std::string output;
  if (mkfs.empty() || !run_host({mkfs, "-q", "-F", "-E", "nodiscard", image}, &output)) {
    *error = "mkfs.ext4 " + image + " failed: " + output;
    return false;
  }
  LoopDevice loop;
  if (!loop_attach(image, &loop, error)) return false;
  // The loop and image are recorded before mknod, so a failure after this point still leaves them
  // in handles.
  handles->loops.push_back(loop);
  handles->loop_images.push_back(image);
  std::string node = paths.root + device;
  if (mknod(node.c_str(), S_IFBLK | 0660, loop.device) != 0) return fail(error, "mknod " + node);
  return true;
}

// Files of /proc that the test may lay its own content over: cpuinfo (a
// copy of the host's until the test writes it) and the appliance kernel's
// tarn_* files under /proc/sys/kernel, a tmpfs that mirrors the host's
// other top-level entries there.
bool lay_proc(const StatePaths& paths, std::string* error) {
  std::string proc = paths.root + "/proc";
  if (!mkdirs(proc) ||
      mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return fail(error, "mount proc");
  }
  // The root's cpuinfo is a bind of this copy, so a test can rewrite it by writing the copy.
  std::string cpuinfo = paths.proc + "/cpuinfo";
  if (!copy_file("/proc/cpuinfo", cpuinfo)) return fail(error, "copy /proc/cpuinfo");
  if (!bind(cpuinfo, proc + "/cpuinfo", error)) return false;
  std::string kernel = proc + "/sys/kernel";
  // The tmpfs hides the real /proc/sys/kernel entries; read-only copies of the host's regular
  // files are laid in their place.
  if (!mount_tmpfs("kernel", kernel, "mode=0555", error)) return false;
  if (DIR* dir = opendir("/proc/sys/kernel")) {
    while (dirent* entry = readdir(dir)) {
      // Only entries reported as regular files are copied, so subdirectories are not mirrored.
      if (entry->d_type != DT_REG) continue;
      std::optional<std::string> content =
          read_whole_file(std::string("/proc/sys/kernel/") + entry->d_name);
      if (content) write_whole_file(kernel + "/" + entry->d_name, *content, 0444);
    }
    closedir(dir);
  }
  return true;
}

bool lay_standins(const StatePaths& paths, std::string* error) {
  std::string appliance_dir = paths.root + kStandinDir;
  if (!mkdirs(appliance_dir + "/calls") || !mkdirs(appliance_dir + "/rules")) {
    return fail(error, "mkdir " + appliance_dir);
  }
  for (const Standin& standin : kStandins) {
    // Resolving inside the root means a path through a link copied from the host, such as /bin to
    // usr/bin, gets its bind target inside the root and not on the host.
    std::string target = resolve_in_root(paths.root, standin.path);
    std::string parent = target.substr(0, target.rfind('/'));
    if (!mkdirs(parent) || !bind_target::Make(target)) return fail(error, "create " + target);
    if (!bind(std::string(APPLIANCE_STANDIN_DIR) + "/" + standin.tool, target, error)) return false;
  }
  return true;
}

std::string partition_table(const ApplianceConfig& config) {
  // Writes each row as "disk number start sectors id type", with the id in hex: "/dev/sda 1 2048
  // 131072 83 Linux" for a 64 MiB system partition.
  std::ostringstream out;
  for (const PartitionRow& row :
       config.partitions ? *config.partitions : default_partitions(config)) {
    out << row.disk << ' ' << row.number << ' ' << row.start << ' ' << row.sectors << ' '
        << std::hex << row.id << std::dec << ' ' << row.type << '\n';
  }
  return out.str();
}

bool start_flashsim(const FlashConfig& flash, bool track_progress, const StatePaths& paths,
                    RootHandles* handles, std::string* error) {
  std::string binary = flashsim_binary();
  if (!mkdirs(paths.flash) || !mkdirs(paths.flash_mount))
    return fail(error, "mkdir " + paths.flash);
  // The simulator state is written before the fork, so the child starts from it.
  if (!flash_state_write(flash, paths.flash, error)) return false;
  pid_t child = fork();
  if (child < 0) return fail(error, "fork");
  if (child == 0) {
    // The log is truncated on each start and read back into the error if the simulator does not
    // start.
    int log = open(paths.flashsim_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    execl(binary.c_str(), binary.c_str(), paths.flash.c_str(), paths.flash_mount.c_str(), nullptr);
    _exit(127);
  }
  handles->flashsim = child;
  std::string ready = paths.flash_mount + "/progress";
  // waited counts milliseconds at 5 ms a poll. The wait stops when the progress file appears,
  // fails if the child has exited, and fails after about ten seconds.
  for (int waited = 0;; waited += 5) {
    if (access(ready.c_str(), F_OK) == 0) break;
    int status;
    if (waitpid(child, &status, WNOHANG) == child || waited > 10000) {
      // The pid is cleared so that stop_flashsim does not signal it.
      handles->flashsim = -1;
      *error =
          "the flash simulator did not start: " + read_whole_file(paths.flashsim_log).value_or("");
      return false;
    }
    usleep(5000);
  }
  // Devices are numbered from 0 in partition order, so the first partition becomes /dev/mtd0.
  for (size_t n = 0; n < flash.partitions.size(); ++n) {
    std::string name = "/mtd" + std::to_string(n);
    std::string target = paths.root + "/dev" + name;
    if (!bind_target::Make(target)) return fail(error, "create " + target);
    if (!bind(paths.flash_mount + name, target, error)) return false;
  }
  if (!track_progress) return true;
  // This lands on the /tmp tmpfs, which build_root mounts before the simulator starts. Without
  // tracking, no bind is made here.
  std::string progress = paths.root + "/tmp/update.progress";
  if (!bind_target::Make(progress)) return fail(error, "create " + progress);
  return bind(paths.flash_mount + "/progress", progress, error);
}

}  // namespace

// Sizes are in 512-byte sectors. For 64 MiB the system partition has 131072 sectors from 2048,
// swap starts at 133120 with 8388608 sectors, and partition 3 starts 2048 sectors after swap, at
// 8523776. On RAID models, all three rows share one id and type.
std::vector<PartitionRow> default_partitions(const ApplianceConfig& config) {
  unsigned id = config.raid ? 0xfd : 0x83;
  std::string type = config.raid ? "Linux raid autodetect" : "Linux";
  uint64_t system = config.system_partition_bytes / 512;
  uint64_t swap_start = 2048 + system;
  uint64_t swap = 4 * kGiB / 512;
  std::vector<PartitionRow> rows = {
      {"/dev/sda", 1, 2048, system, id, type},
      {"/dev/sda", 2, swap_start, swap, config.raid ? 0xfdu : 0x82u,
       config.raid ? type : "Linux swap / Solaris"},
      {"/dev/sda", 3, swap_start + swap + 2048, 1000 * kGiB / 512, id, type},
  };
  if (config.emmc)
    rows.push_back({"/dev/sda", 4, 0, config.boot_partition_bytes / 512, 0x83, "Linux"});
  return rows;
}

// Resolves path one component at a time against files under root, following links found there;
// ".." never climbs above root. Missing components are kept as written. With root "/r" and /r/bin
// linking to "usr/bin", "/bin/rsync" resolves to "/r/usr/bin/rsync".
std::string resolve_in_root(const std::string& root, const std::string& path) {
  std::vector<std::string> pending;
  auto push_components = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/')) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    // Link targets go in front of the remaining components, so they are resolved first.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push_components(path);
  std::vector<std::string> done;
  for (int hops = 0; !pending.empty();) {
    std::string part = pending.front();
    pending.erase(pending.begin());
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string current = root;
    for (const std::string& d : done) current += "/" + d;
    current += "/" + part;
    char link[4096];
    ssize_t n = readlink(current.c_str(), link, sizeof link - 1);
    // readlink fails for anything that is not a link, including a missing entry, which is then
    // kept as a plain name. hops counts only links, so from the 41st link on, names are kept as
    // they are.
    if (n < 0 || ++hops > 40) {
      done.push_back(part);
      continue;
    }
    link[n] = '\0';
    // An absolute target restarts from root.
    if (link[0] == '/') done.clear();
    push_components(link);
  }
  std::string resolved = root;
  for (const std::string& d : done) resolved += "/" + d;
  return resolved;
}

bool build_root(const ApplianceConfig& config, const StatePaths& paths, RootHandles* handles,
                std::string* error) {
  // State directories are private to the owner; directories inside the root are 0755.
  for (const std::string& dir : {paths.root, paths.layers, paths.images, paths.proc, paths.run}) {
    if (!mkdirs(dir, 0700)) return fail(error, "mkdir " + dir);
  }
  if (!mount_tmpfs("rootfs", paths.root, "mode=0755", error)) return false;
  if (!mount_tmpfs("layers", paths.layers, "mode=0700", error)) return false;
  if (!lay_system_dirs(paths, error)) return false;
  for (const char* dir :
       {"/etc", "/etc.defaults", "/var/log", "/var/packages", "/run", "/root", "/mnt"}) {
    if (!mkdirs(paths.root + dir)) return fail(error, std::string("mkdir ") + dir);
  }
  if (!lay_etc(paths, error) || !lay_dev(paths, handles, error)) return false;
  if (!make_disk(paths, "system", config.system_partition_bytes, system_device(config), handles,
                 error))
    return false;
  if (config.emmc &&
      !make_disk(paths, "boot", config.boot_partition_bytes, kBootDevice, handles, error))
    return false;
  // Sized mounts start large; the fixture shrinks them to the free space
  // asked for once the test has put its files there.
  auto grow = [](uint64_t free_bytes) { return "size=" + std::to_string(free_bytes + 4 * kGiB); };
  if (!mount_tmpfs("tmpfs", paths.root + "/tmp", "mode=1777," + grow(config.tmp_free_bytes), error))
    return false;
  for (const VolumeConfig& volume : config.volumes) {
    // Volumes mounted before a bad mount point stay mounted when this fails.
    if (volume.mountpoint.empty() || volume.mountpoint[0] != '/') {
      *error = "volume mount point must be absolute: " + volume.mountpoint;
      return false;
    }
    if (!mount_tmpfs(volume.device, paths.root + volume.mountpoint,
                     "mode=0755," + grow(volume.free_bytes), error)) {
      return false;
    }
  }
  // lay_standins resolves paths through the overlays and links laid earlier, so it must run after
  // lay_system_dirs.
  if (!lay_proc(paths, error) || !lay_standins(paths, error)) return false;
  if (!write_whole_file(paths.root + kStandinDir + "/partitions", partition_table(config))) {
    return fail(error, "write the partition table");
  }
  // A config with flash still gets no simulator when the build has no simulator binary.
  if (config.flash && !flashsim_binary().empty() &&
      !start_flashsim(*config.flash, config.track_progress, paths, handles, error)) {
    return false;
  }
  // The copy comes last, so it lands on the mounted volumes and /tmp; the trailing "/." also
  // copies hidden entries.
  if (!config.prepared_root.empty()) {
    std::string output;
    if (!run_host({"/bin/cp", "-a", config.prepared_root + "/.", paths.root + "/"}, &output)) {
      *error = "copying " + config.prepared_root + " failed: " + output;
      return false;
    }
  }
  return true;
}

void stop_flashsim(RootHandles* handles) {
  // A pid of 0 or less means there is no simulator to stop.
  if (handles->flashsim <= 0) return;
  kill(handles->flashsim, SIGTERM);
  // The simulator is polled for up to about five seconds at 10 ms after SIGTERM, and reaping it
  // leaves no zombie. If it is still running, SIGKILL follows with a blocking wait.
  for (int waited = 0; waited < 5000; waited += 10) {
    if (waitpid(handles->flashsim, nullptr, WNOHANG) == handles->flashsim) {
      handles->flashsim = -1;
      return;
    }
    usleep(10000);
  }
  kill(handles->flashsim, SIGKILL);
  waitpid(handles->flashsim, nullptr, 0);
  handles->flashsim = -1;
}

}  // namespace appliance
