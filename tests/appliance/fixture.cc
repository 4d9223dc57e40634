/*
 * Drives a sandboxed appliance root for tests. Files are reached through descriptors that openat2
 * opens relative to the sandbox root, so every path resolves inside it. The mounts switch between
 * two states: writes and removals call unseal for roomy writable volumes, while run, run_function
 * and free_space call seal so the volumes hold exactly the configured free space. Each failure
 * goes through problem, which stores the message and marks the current test failed. Disk images
 * and the flash simulator's files are reached from the host side, through the peek mount and the
 * paths().flash directory.
 */
#include "tests/appliance/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/appliance/file_io.h"
#include "tests/appliance/standin_record.h"
#include "tests/appliance/terminal_reader.h"

namespace appliance {
namespace {

constexpr char kTarninfo[] = "/etc.defaults/tarninfo.conf";
constexpr char kVolumeTable[] = "/run/tarnstorage/volumetab";
constexpr char kUpdateLog[] = "/var/log/tarnupdate.log";
constexpr char kMessageFile[] = "/tmp/update.message";
constexpr char kProgressFile[] = "/tmp/update.progress";
// The constructor requires every configured free size to be a multiple of this.
constexpr uint64_t kPage = 4096;

// Opens path inside the root; absolute symbolic links stay inside it too.
int open_in_root(int root, const std::string& path, uint64_t flags, mode_t mode = 0) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = flags | O_CLOEXEC;
  // The mode only matters with O_CREAT, and openat2 rejects a nonzero mode otherwise.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Besides absolute links, any '..' component is clamped at root, and a leading slash in path
  // means the root itself.
  how.resolve = RESOLVE_IN_ROOT;
  // Like open, this returns -1 with errno set on failure.
  return static_cast<int>(syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
}

// Gives ("/a", "b") for "/a/b", ("/", "b") for both "/b" and "b", and ("/a", "") for "/a/" with
// its trailing slash.
std::pair<std::string, std::string> split_path(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Owns one descriptor and closes it on destruction. Negative values mean none and are never
// closed, and since copying is deleted each descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Deletes name under parent recursively without following symbolic links. A name that is already
// gone counts as success.
bool remove_at(int parent, const char* name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW means a link to a directory is unlinked itself rather than emptied.
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the entry has become a link since the stat.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // remove_at is evaluated first, so every entry is tried even after a failure, and ok keeps
      // any earlier failure.
      ok = remove_at(dirfd(dir), entry->d_name) && ok;
    }
    closedir(dir);
    // The directory goes only after its entries, and a leftover entry makes this unlinkat fail
    // too.
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
  }
  return unlinkat(parent, name, 0) == 0;
}

// Splits on line feeds. A final line feed adds no empty line and empty text gives no lines, while
// "a\n\nb" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strips blanks at both ends, then one pair of enclosing double quotes. Blanks inside the quotes
// stay, so a quoted "a b " keeps its trailing space.
std::string trim_unquote(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool line_has_key(std::string_view line, const std::string& key) {
  // Lines starting with # or ; never match. The key is the text before the first =, or the whole
  // line when there is none, trimmed and unquoted.
  if (line.empty() || line[0] == '#' || line[0] == ';') return false;
  return trim_unquote(line.substr(0, line.find('='))) == key;
}

// A mount whose size the sandbox sets, together with the free space the configuration asks for.
struct SizedMount {
  std::string mountpoint;
  uint64_t free_bytes;
  bool read_only;
};

std::vector<SizedMount> sized_mounts(const ApplianceConfig& config) {
  // /tmp always comes first and writable, followed by the configured volumes in their order.
  std::vector<SizedMount> mounts{{"/tmp", config.tmp_free_bytes, false}};
  for (const VolumeConfig& v : config.volumes)
    mounts.push_back({v.mountpoint, v.free_bytes, v.read_only});
  return mounts;
}

// Inside the sandbox: sets every sized mount to its used space plus the free
// space asked for (sealing) or to a roomy writable size (unsealing).
int resize_mounts(const std::vector<SizedMount>& mounts, bool sealing) {
  for (const SizedMount& m : mounts) {
    struct statfs st;
    if (statfs(m.mountpoint.c_str(), &st) != 0) return errno;
    // Used space is the allocated blocks counted in units of f_bsize.
    uint64_t used = (st.f_blocks - st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
    // Sealing leaves exactly the requested free space, while unsealing adds four times kGiB on
    // top.
    uint64_t size = used + (sealing ? m.free_bytes : m.free_bytes + 4 * kGiB);
    // A computed size of zero is refused here instead of being passed to mount.
    if (size == 0) return ENOSPC;
    // Read-only volumes are remounted read-only only while sealed, and unsealing leaves MS_RDONLY
    // out so they become writable again.
    unsigned long flags = MS_REMOUNT | (sealing && m.read_only ? MS_RDONLY : 0);
    std::string data = "size=" + std::to_string(size);
    // Stops at the first failing mount and returns its errno, and mounts resized before it keep
    // their new sizes.
    if (mount(nullptr, m.mountpoint.c_str(), nullptr, flags, data.c_str()) != 0) return errno;
  }
  return 0;
}

// Copies only the fields the sandbox entry uses, because run handles output capture, the
// environment, the exec path and the terminal itself.
EnterOptions enter_options(const RunOptions& options) {
  EnterOptions enter;
  enter.cwd = options.cwd;
  enter.driver_buffer = options.driver_buffer;
  enter.timeout = options.timeout;
  enter.while_waiting = options.while_running;
  enter.child_signal = options.child_signal;
  return enter;
}

}  // namespace

Appliance::Appliance(ApplianceConfig config) : config_(std::move(config)) {
  // Every free size is checked before the sandbox starts, and the first bad one records the error
  // and leaves the sandbox unstarted.
  for (const SizedMount& m : sized_mounts(config_)) {
    if (m.free_bytes % kPage != 0) {
      problem("free space of " + m.mountpoint + " must be a multiple of 4096 bytes");
      return;
    }
  }
  std::string error;
  if (!sandbox_.start(config_, &error)) {
    problem("cannot start the appliance: " + error);
    return;
  }
  // These keys are written only once the sandbox is up, and the write goes through write_file,
  // which unseals.
  if (config_.emmc) set_tarninfo("support_emmc_boot", "yes");
  if (config_.raid) set_tarninfo("supportraid", "yes");
}

Appliance::~Appliance() = default;

// Keeps the latest message in error_ and reports it as a non-fatal test failure inside a test, or
// on stderr outside one. It returns false so callers can write return problem(...).
bool Appliance::problem(const std::string& message) {
  error_ = message;
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << "appliance: " << message;
  } else {
    std::fprintf(stderr, "appliance: %s\n", message.c_str());
  }
  return false;
}

bool Appliance::seal() {
  // A second seal does nothing. When resizing fails, sealed_ stays false and the next call tries
  // again.
  if (sealed_) return true;
  auto mounts = sized_mounts(config_);
  // The resize runs through call_inside with default options, so statfs and mount act on the
  // sandbox's mounts.
  int result = call_inside([&mounts] { return resize_mounts(mounts, true); }, {});
  if (result != 0) return problem(std::string("cannot size the volumes: ") + std::strerror(result));
  sealed_ = true;
  return true;
}

bool Appliance::unseal() {
  if (!sealed_) return true;
  // sealed_ is cleared before resizing, so after a failed resize the next unseal returns true
  // without trying again.
  sealed_ = false;
  auto mounts = sized_mounts(config_);
  int result = call_inside([&mounts] { return resize_mounts(mounts, false); }, {});
  if (result != 0)
    return problem(std::string("cannot make the volumes writable: ") + std::strerror(result));
  return true;
}

// Creates each component from the root down, like mkdir -p, and accepts directories that already
// exist. Empty components from doubled or leading slashes are skipped, so "/a//b" makes /a and
// then /a/b.
bool Appliance::make_dirs(const std::string& path, mode_t mode) {
  if (!ok() || !unseal()) return false;
  std::string prefix;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    // The parent is reopened for each component, so a component that is a symbolic link is
    // followed, though only within the root.
    Fd parent(
        open_in_root(sandbox_.root_fd(), prefix.empty() ? "/" : prefix, O_PATH | O_DIRECTORY));
    // EEXIST is accepted even for an entry that is not a directory, and the next component's
    // parent open then fails.
    if (!parent.ok() || (mkdirat(parent.get(), part.c_str(), mode) != 0 && errno != EEXIST)) {
      return problem("mkdir " + prefix + "/" + part + ": " + std::strerror(errno));
    }
    prefix += "/" + part;
  }
  return true;
}

bool Appliance::write_file(const std::string& path, std::string_view content, mode_t mode) {
  // Creating the parent directories also unseals the mounts.
  if (!make_dirs(split_path(path).first)) return false;
  Fd fd(open_in_root(sandbox_.root_fd(), path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // fchmod applies mode to a file that already existed too, because the open mode only covers new
  // files and is masked by the umask.
  if (!fd.ok() || !write_all(fd.get(), content) || fchmod(fd.get(), mode) != 0) {
    return problem("write " + path + ": " + std::strerror(errno));
  }
  return true;
}

bool Appliance::append_file(const std::string& path, std::string_view content) {
  if (!make_dirs(split_path(path).first)) return false;
  // An existing file keeps its mode and content, and a new one gets 0644.
  Fd fd(open_in_root(sandbox_.root_fd(), path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd.ok() || !write_all(fd.get(), content))
    return problem("append " + path + ": " + std::strerror(errno));
  return true;
}

bool Appliance::make_symlink(const std::string& target, const std::string& path) {
  auto [dir, name] = split_path(path);
  if (!make_dirs(dir)) return false;
  Fd parent(open_in_root(sandbox_.root_fd(), dir, O_PATH | O_DIRECTORY));
  // target is stored as given, without being resolved, and an existing entry at path makes
  // symlinkat fail.
  if (!parent.ok() || symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) {
    return problem("symlink " + path + ": " + std::strerror(errno));
  }
  return true;
}

bool Appliance::install_program(const std::string& host_path, const std::string& path) {
  // The program is read from the host and copied into the root with mode 0755.
  std::optional<std::string> content = read_whole_file(host_path);
  if (!content) return problem("cannot read " + host_path);
  return write_file(path, *content, 0755);
}

bool Appliance::remove(const std::string& path) {
  if (!ok() || !unseal()) return false;
  auto [dir, name] = split_path(path);
  Fd parent(open_in_root(sandbox_.root_fd(), dir, O_PATH | O_DIRECTORY));
  // A missing parent directory counts as already removed, so no problem is reported for it.
  if (!parent.ok())
    return errno == ENOENT || problem("remove " + path + ": " + std::strerror(errno));
  // remove_at also treats a missing last component as success.
  if (!remove_at(parent.get(), name.c_str()))
    return problem("remove " + path + ": " + std::strerror(errno));
  return true;
}

// Reads without sealing or unsealing. It gives nothing and reports no problem when the file cannot
// be opened or read.
std::optional<std::string> Appliance::read_file(const std::string& path) {
  if (!ok()) return std::nullopt;
  Fd fd(open_in_root(sandbox_.root_fd(), path, O_RDONLY));
  if (!fd.ok()) return std::nullopt;
  return read_all(fd.get());
}

std::optional<struct stat> Appliance::lstat(const std::string& path) {
  if (!ok()) return std::nullopt;
  auto [dir, name] = split_path(path);
  // The earlier components resolve inside the root, while the last one is not followed, so a
  // symbolic link reports itself.
  Fd parent(open_in_root(sandbox_.root_fd(), dir, O_PATH | O_DIRECTORY));
  struct stat st;
  if (!parent.ok() || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

bool Appliance::exists(const std::string& path) { return lstat(path).has_value(); }

// Entry names without . and .., sorted. A directory that cannot be opened gives the same empty
// list as an empty directory.
std::vector<std::string> Appliance::list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (!ok()) return names;
  int fd = open_in_root(sandbox_.root_fd(), path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return names;
  // fdopendir takes over fd, so closedir closes it and only a failed fdopendir needs its own
  // close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> Appliance::free_space(const std::string& path) {
  // Sealing first makes the answer reflect the configured free space. f_bavail counts the blocks
  // available to unprivileged users.
  if (!ok() || !seal()) return std::nullopt;
  Fd fd(open_in_root(sandbox_.root_fd(), path, O_PATH));
  struct statfs st;
  if (!fd.ok() || fstatfs(fd.get(), &st) != 0) return std::nullopt;
  return st.f_bavail * static_cast<uint64_t>(st.f_bsize);
}

// Sets key to the quoted value: the first matching line is replaced in place, later duplicates are
// dropped, and the line is appended when the key is absent. A missing file is treated as empty,
// and the other lines keep their order and each end in a line feed. For example, lines a, k=1, k=2
// with k set to 5 become a and k="5".
bool Appliance::set_key(const std::string& path, const std::string& key, const std::string& value) {
  std::string content = read_file(path).value_or("");
  std::string line = key + "=\"" + value + "\"";
  std::string out;
  bool done = false;
  for (const std::string& existing : split_lines(content)) {
    if (line_has_key(existing, key)) {
      if (!done) out += line + '\n';
      done = true;
    } else {
      out += existing + '\n';
    }
  }
  if (!done) out += line + '\n';
  return write_file(path, out);
}

std::optional<std::string> Appliance::get_key(const std::string& path, const std::string& key) {
  std::optional<std::string> content = read_file(path);
  if (!content) return std::nullopt;
  for (const std::string& line : split_lines(*content)) {
    size_t equals = line.find('=');
    // A line whose whole text equals the key but has no = is skipped, and the first match wins.
    if (equals != std::string::npos && line_has_key(line, key))
      return trim_unquote(line.substr(equals + 1));
  }
  return std::nullopt;
}

bool Appliance::set_tarninfo(const std::string& key, const std::string& value) {
  return set_key(kTarninfo, key, value);
}

bool Appliance::write_keys(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out;
  // Replaces the whole file with one key="value" line per pair, in order, and values are not
  // escaped.
  for (const auto& [key, value] : keys) out += key + "=\"" + value + "\"\n";
  return write_file(path, out);
}

bool Appliance::add_volume_row(const std::string& device, const std::string& mountpoint,
                               const std::string& location, const std::string& status,
                               const std::string& task, const std::string& container) {
  // The column order differs from the parameter order: device, mountpoint, status, task, location,
  // container.
  return append_file(kVolumeTable, device + ' ' + mountpoint + ' ' + status + ' ' + task + ' ' +
                                       location + ' ' + container + '\n');
}

bool Appliance::write_service(int layer, const std::string& name, const std::string& json) {
  static const char* const kLayers[] = {"/usr/tarn/etc/tarnservice.d",
                                        "/usr/tarn/etc/tarnservice.override",
                                        "/run/tarnservice/service"};
  // Layers 0, 1 and 2 pick the three directories in order, and the file is named name.cfg.
  if (layer < 0 || layer > 2) return problem("no service layer " + std::to_string(layer));
  return write_file(std::string(kLayers[layer]) + "/" + name + ".cfg", json);
}

namespace {

// hda1.tgz of the sample release: a real xz-compressed tar of a small root
// file system, so that staging can decompress it. Empty when tar or xz fail.
std::string sample_system_archive() {
  // Built once per process by the static initializer. Any failure gives an empty archive, and the
  // temporary tree is removed either way.
  static const std::string archive = [] {
    char dir[] = "/tmp/updater-rootfs.XXXXXX";
    if (mkdtemp(dir) == nullptr) return std::string();
    std::string root = dir;
    std::string out;
    if (write_whole_file(root + "/VERSION", "buildnumber=\"7393\"\n") &&
        write_whole_file(root + "/payload.bin", sample_image("root file system", 0x40000))) {
      std::string command = "tar -C " + root + " -cf - VERSION payload.bin | xz -1 -c";
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        // A nonzero status from the pipeline discards the output gathered so far.
        if (pclose(pipe) != 0) out.clear();
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return out;
  }();
  return archive;
}

}  // namespace

// The version keys describe build 7393, above the 7321 of standard_system_version. VERSION and
// updater are checksummed although they are not in files, because write_update_package writes them
// before checksum.tarn.
UpdatePackage standard_update_package() {
  UpdatePackage package;
  package.version = {{"unique", "tarn_test_model"}, {"majorversion", "6"},
                     {"minorversion", "2"},         {"buildphase", "3"},
                     {"buildnumber", "7393"},       {"productversion", "6.2"},
                     {"extractsize", "20480"},      {"packageextractsize", "4096"},
                     {"indexdbextractsize", "0"},   {"tarnhdpackimgextractsize", "0"}};
  package.files = {{"RedBoot.msys", sample_image("RedBoot new", 0x30000)},
                   {"zImage", sample_image("zImage new", 0x1A0000)},
                   {"rd.bin", sample_image("rd.gz new", 0x220000)},
                   {"vendor", sample_image("vendor new", 0x8000)},
                   {"hda1.tgz", sample_system_archive()}};
  package.checksummed = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "VERSION", "updater"};
  return package;
}

std::vector<std::pair<std::string, std::string>> standard_system_version() {
  return {{"majorversion", "6"},
          {"minorversion", "2"},
          {"buildphase", "2"},
          {"buildnumber", "7321"},
          {"productversion", "6.2"}};
}

bool Appliance::write_update_package(const UpdatePackage& package,
                                     const std::string& updater_binary) {
  // Order matters: the payload files, then VERSION, then the updater, and checksum.tarn last,
  // since it reads every named file back from the root. An empty version list or updater path
  // skips that file.
  for (const auto& [name, content] : package.files) {
    if (!write_file(package.dir + "/" + name, content)) return false;
  }
  if (!package.version.empty() && !write_keys(package.dir + "/VERSION", package.version))
    return false;
  if (!updater_binary.empty() && !install_program(updater_binary, package.dir + "/updater"))
    return false;
  return package.checksummed.empty() ||
         write_checksum_file(package.dir, package.checksummed, package.checksum_trailer);
}

bool Appliance::write_checksum_file(const std::string& dir, const std::vector<std::string>& names,
                                    bool trailer) {
  std::vector<ChecksumLine> lines;
  for (const std::string& name : names) {
    // Each file is read back from inside the root, so the lines describe the bytes actually
    // written, and each line carries the bare name rather than the full path.
    std::optional<std::string> content = read_file(dir + "/" + name);
    if (!content) return problem("cannot read " + dir + "/" + name + " for checksum.tarn");
    lines.push_back(checksum_line(*content, name));
  }
  return write_file(dir + "/checksum.tarn", checksum_file(lines, trailer));
}

bool Appliance::answer(const std::string& tool, const std::vector<std::string>& arguments,
                       const std::string& output, int exit_status) {
  StandinRule rule;
  rule.arguments = arguments;
  rule.output = output;
  rule.exit_status = exit_status;
  // Appends one rule to the tool's rule file, and earlier rules stay in it.
  return append_file(standin_rules_path(tool), format_rule(rule));
}

bool Appliance::answer_any(const std::string& tool, const std::string& output, int exit_status) {
  StandinRule rule;
  // Unlike answer, this rule matches any arguments.
  rule.any_arguments = true;
  rule.output = output;
  rule.exit_status = exit_status;
  return append_file(standin_rules_path(tool), format_rule(rule));
}

std::vector<std::vector<std::string>> Appliance::calls(const std::string& tool) {
  // A missing calls file gives no calls.
  return parse_calls(read_file(standin_calls_path(tool)).value_or(""));
}

// Removing a calls file that does not exist succeeds.
bool Appliance::clear_calls(const std::string& tool) { return remove(standin_calls_path(tool)); }

// Moves one file or a directory listing between the host and a disk image. It enters the sandbox
// without chroot, mounts the device as ext4 on paths().dir/peek, and passes the data through
// peek.data: writes read content staged there first, and reads leave their result there. A path
// that is empty or ends in / asks for a listing, one name per line.
bool Appliance::disk_transfer(Disk disk, const std::string& path, bool write, mode_t mode) {
  if (!ok()) return false;
  if (disk == Disk::boot && !config_.emmc) return problem("this appliance has no boot partition");
  // The root is prefixed to the device because the callback runs without chroot and sees host
  // paths.
  std::string device =
      paths().root + (disk == Disk::system ? system_device(config_) : std::string(kBootDevice));
  std::string peek = paths().dir + "/peek";
  std::string exchange = paths().dir + "/peek.data";
  std::string inside = peek + "/" + path;
  EnterOptions options;
  options.chroot = false;
  EnterResult result;
  std::string error;
  auto transfer = [&]() -> int {
    // mkdir errors are ignored, since an existing peek directory is fine and a real failure shows
    // at the mount.
    mkdir(peek.c_str(), 0700);
    if (mount(device.c_str(), peek.c_str(), "ext4", write ? 0 : MS_RDONLY, nullptr) != 0)
      return errno;
    int status = 0;
    if (write) {
      // Creates the directories between the mount point and the file, starting past peek/ so the
      // mount point itself is skipped. For a/b/c this makes peek/a and then peek/a/b.
      for (size_t slash = peek.size() + 1;
           (slash = inside.find('/', slash + 1)) != std::string::npos;) {
        mkdir(inside.substr(0, slash).c_str(), 0755);
      }
      std::optional<std::string> content = read_whole_file(exchange);
      int fd = open(inside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
      // Zero only when the staged content was read and the file opened, fully written and
      // chmodded. Otherwise the result is errno, or EIO when errno is zero.
      status = content && fd >= 0 && write_all(fd, *content) && fchmod(fd, mode) == 0 ? 0
               : errno                                                                ? errno
                                                                                      : EIO;
      if (fd >= 0) close(fd);
    } else if (path.empty() || path.back() == '/') {
      std::string names;
      if (DIR* dir = opendir(inside.c_str())) {
        while (dirent* entry = readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names += std::string(entry->d_name) + '\n';
          }
        }
        closedir(dir);
      } else {
        status = errno;
      }
      // The listing is written even when opendir failed, so peek.data never keeps an earlier
      // result.
      if (!write_whole_file(exchange, names, 0600)) status = EIO;
    } else {
      std::optional<std::string> content = read_whole_file(inside);
      // Any failure to read the file is reported as ENOENT, which the caller treats as a quiet
      // miss.
      status = !content ? ENOENT : write_whole_file(exchange, *content, 0600) ? 0 : EIO;
    }
    // Every path after a successful mount unmounts, so the next transfer can mount again.
    umount(peek.c_str());
    return status;
  };
  if (!sandbox_.enter(transfer, options, &result, &error)) return problem(error);
  if (!result.returned) return problem("the disk access ended abnormally");
  if (result.value != 0) {
    // A missing file or directory on a read returns false without reporting a problem.
    if (result.value == ENOENT && !write) return false;
    return problem("disk access to " + path + ": " + std::strerror(result.value));
  }
  return true;
}

std::optional<std::string> Appliance::read_disk_file(Disk disk, const std::string& path) {
  std::string exchange = paths().dir + "/peek.data";
  ::remove(exchange.c_str());
  // Paths that are empty or end in / are refused, since disk_transfer would treat them as a
  // listing.
  if (path.empty() || path.back() == '/' || !disk_transfer(disk, path, false, 0))
    return std::nullopt;
  return read_whole_file(exchange);
}

bool Appliance::write_disk_file(Disk disk, const std::string& path, std::string_view content,
                                mode_t mode) {
  std::string exchange = paths().dir + "/peek.data";
  // The content is staged on the host in peek.data, and the transfer copies it onto the disk with
  // mode.
  if (!write_whole_file(exchange, content, 0600))
    return problem("cannot stage " + path + " for the disk");
  return disk_transfer(disk, path, true, mode);
}

std::vector<std::string> Appliance::list_disk_dir(Disk disk, const std::string& path) {
  std::string exchange = paths().dir + "/peek.data";
  // A trailing slash is added so the transfer lists instead of reading. A missing directory gives
  // an empty list.
  std::string dir = path.empty() || path.back() != '/' ? path + "/" : path;
  if (!disk_transfer(disk, dir, false, 0)) return {};
  std::vector<std::string> names = split_lines(read_whole_file(exchange).value_or(""));
  std::sort(names.begin(), names.end());
  return names;
}

RunResult Appliance::run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult run_result;
  // Seals the volumes before the program runs, and an empty argv is reported as a problem.
  if (!ok() || argv.empty() || !seal()) {
    if (argv.empty()) problem("run: empty argument vector");
    return run_result;
  }
  std::string out_path = paths().run + "/stdout";
  std::string err_path = paths().run + "/stderr";
  // The capture files are opened on the host before entering, and the callback dups them onto
  // descriptors 1 and 2.
  Fd out(options.capture_output
             ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
             : -1);
  Fd err(options.capture_output
             ? open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
             : -1);
  if (options.capture_output && (!out.ok() || !err.ok())) {
    problem("cannot create the output files of the run");
    return run_result;
  }
  // The child gets a fixed PATH, the host's sanitizer options when set, and then options.env in
  // order.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // exec_path, when given, is executed in place of argv[0], while argv still goes to the program
  // unchanged.
  std::string program = options.exec_path.empty() ? argv[0] : options.exec_path;
  std::unique_ptr<TerminalReader> terminal;
  if (options.stderr_on_terminal) {
    terminal = TerminalReader::Open();
    if (!terminal) {
      problem(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
      return run_result;
    }
  }
  auto exec = [&]() -> int {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    if (out.ok()) dup2(out.get(), STDOUT_FILENO);
    if (err.ok()) dup2(err.get(), STDERR_FILENO);
    // The terminal replaces a captured stderr file, and err later comes from the terminal.
    if (terminal) dup2(terminal->terminal(), STDERR_FILENO);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    program_under_test::ExecProgram(program, args.data(), envp.data());
    // The caller reads a return from this callback as a failed exec, with errno as the reason.
    return errno;
  };
  EnterResult result;
  std::string error;
  if (!sandbox_.enter(exec, enter_options(options), &result, &error)) {
    problem(error);
    return run_result;
  }
  run_result.wait_status = result.wait_status;
  run_result.timed_out = result.timed_out;
  // A returned value means the program never started, while otherwise the wait status is the
  // program's own.
  if (result.returned) {
    problem("cannot execute " + program + ": " + std::strerror(result.value));
  } else {
    run_result.started = true;
    if (WIFEXITED(result.wait_status)) run_result.exit_code = WEXITSTATUS(result.wait_status);
    if (WIFSIGNALED(result.wait_status)) run_result.signal = WTERMSIG(result.wait_status);
  }
  // A timeout is reported, but the rest of the result is still filled in.
  if (result.timed_out) problem(program + " did not end within the timeout and was killed");
  if (options.capture_output) {
    run_result.out = read_whole_file(out_path).value_or("");
    run_result.err = read_whole_file(err_path).value_or("");
  }
  if (terminal) run_result.err = terminal->Finish();
  return run_result;
}

int Appliance::run_function(const std::function<int()>& fn, const RunOptions& options) {
  // Seals first. INT_MIN stands for any failure, so an fn that returns INT_MIN itself cannot be
  // told apart from one.
  if (!ok() || !seal()) return INT_MIN;
  return call_inside(fn, options);
}

// Unlike run_function it does not seal, which lets seal and unseal use it themselves.
int Appliance::call_inside(const std::function<int()>& fn, const RunOptions& options) {
  EnterResult result;
  std::string error;
  if (!sandbox_.enter(fn, enter_options(options), &result, &error)) {
    problem(error);
    return INT_MIN;
  }
  if (!result.returned) {
    problem(WIFSIGNALED(result.wait_status)
                ? "the function was ended by signal " + std::to_string(WTERMSIG(result.wait_status))
                : "the function did not return (exit status " +
                      std::to_string(WEXITSTATUS(result.wait_status)) + ")");
    return INT_MIN;
  }
  return result.value;
}

// The progress file inside the root, or empty when it is absent.
std::string Appliance::progress() { return read_file(kProgressFile).value_or(""); }

// The progress history needs both the flash simulator and track_progress in the configuration.
bool Appliance::progress_tracked() const { return flash_tracked() && config_.track_progress; }

std::vector<std::string> Appliance::progress_history() {
  if (!progress_tracked()) {
    problem("the progress history needs the flash simulator serving the progress file");
    return {};
  }
  // The history is read from the host's flash directory, not from the root.
  return split_lines(read_whole_file(paths().flash + "/progress.history").value_or(""));
}

std::vector<SyslogRecord> Appliance::syslog() {
  std::string error;
  if (!ok()) return {};
  // The sandbox log is synced before it is parsed, so that recent messages are included.
  if (!sandbox_.sync_log(&error)) {
    problem(error);
    return {};
  }
  return syslog_records_parse(read_whole_file(paths().syslog).value_or(""));
}

std::vector<std::string> Appliance::syslog_messages() {
  std::vector<std::string> messages;
  for (const SyslogRecord& record : syslog()) messages.push_back(record.message);
  return messages;
}

bool Appliance::logged(std::string_view text) {
  std::vector<std::string> messages = syslog_messages();
  // Matches when any message contains text as a substring.
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
    return message.find(text) != std::string::npos;
  });
}

std::vector<std::string> Appliance::update_log() {
  return split_lines(read_file(kUpdateLog).value_or(""));
}

std::optional<std::string> Appliance::extramsg() { return get_key(kMessageFile, "extramsg"); }

bool Appliance::flash_tracked() const {
  // True only for a started appliance with a flash configured and a simulator binary named.
  return ok() && config_.flash.has_value() && !flashsim_binary().empty();
}

std::optional<Layout> Appliance::flash_layout() {
  if (!flash_tracked()) {
    problem("the flash needs the flash simulator");
    return std::nullopt;
  }
  Layout layout;
  std::string error;
  if (!flashsim::ParseLayout(read_whole_file(paths().flash + "/layout").value_or(""), &layout,
                             &error)) {
    problem(error);
    return std::nullopt;
  }
  return layout;
}

// Slices the window with that number out of the whole image. A window that reaches past the end of
// the image gives nothing.
std::optional<std::string> Appliance::flash_partition(unsigned mtd) {
  std::optional<Layout> layout = flash_layout();
  if (!layout) return std::nullopt;
  for (const Window& window : layout->windows) {
    if (window.number != mtd) continue;
    std::optional<std::string> image = read_whole_file(paths().flash + "/flash.img");
    if (!image || window.offset + window.size > image->size()) return std::nullopt;
    return image->substr(window.offset, window.size);
  }
  return std::nullopt;
}

// Decodes the first window named kFisDirectoryName, and gives no records when the layout has none.
std::vector<FisRecord> Appliance::fis_directory() {
  std::optional<Layout> layout = flash_layout();
  if (!layout) return {};
  for (const Window& window : layout->windows) {
    if (window.name == flashsim::kFisDirectoryName)
      return fis_decode(flash_partition(window.number).value_or(""));
  }
  return {};
}

std::vector<std::string> Appliance::flash_ops() {
  if (!flash_tracked()) return {};
  return split_lines(read_whole_file(paths().flash + "/ops.log").value_or(""));
}

bool Appliance::set_flash_faults(const std::string& faults) {
  if (!flash_tracked()) return problem("flash faults need the flash simulator");
  std::string path = paths().flash + "/faults";
  // On success this returns true, and otherwise it reports the problem and returns false.
  return write_whole_file(path, faults) || problem("cannot write " + path);
}

// Takes a snapshot of the image, the layout and the locks, where a missing locks file is stored as
// empty.
std::optional<FlashState> Appliance::flash_state() {
  if (!flash_tracked()) {
    problem("the flash needs the flash simulator");
    return std::nullopt;
  }
  FlashState state;
  std::optional<std::string> image = read_whole_file(paths().flash + "/flash.img");
  std::optional<std::string> layout = read_whole_file(paths().flash + "/layout");
  if (!image || !layout) {
    problem("cannot read the flash state");
    return std::nullopt;
  }
  state.image = std::move(*image);
  state.layout = std::move(*layout);
  state.locks = read_whole_file(paths().flash + "/locks").value_or("");
  return state;
}

// The chain stops at the first failed write, and reload is written last, after the image, the
// layout and the locks are back.
bool Appliance::restore_flash(const FlashState& state) {
  if (!flash_tracked()) return problem("the flash needs the flash simulator");
  const std::string& dir = paths().flash;
  // flash.img is written in place: the simulator keeps it open.
  return (write_whole_file(dir + "/flash.img", state.image) &&
          write_whole_file(dir + "/layout", state.layout) &&
          write_whole_file(dir + "/locks", state.locks) && write_whole_file(dir + "/reload", "")) ||
         problem("cannot put the flash state back");
}

// Raw totals from the simulator, not adjusted by the baseline.
std::optional<FlashCounters> Appliance::flash_counters_since_start() {
  if (!flash_tracked()) {
    problem("flash counters need the flash simulator");
    return std::nullopt;
  }
  FlashCounters counters;
  std::string error;
  if (!flashsim::ParseCounters(read_whole_file(paths().flash + "/counters").value_or(""), &counters,
                               &error)) {
    problem(error);
    return std::nullopt;
  }
  return counters;
}

// Counts since the last reset_flash_counters, obtained by subtracting the stored baseline.
std::optional<FlashCounters> Appliance::flash_counters() {
  std::optional<FlashCounters> counters = flash_counters_since_start();
  if (counters) *counters -= counters_baseline_;
  return counters;
}

// Stores the current totals as the baseline, and a failed read leaves the old baseline in place.
bool Appliance::reset_flash_counters() {
  std::optional<FlashCounters> counters = flash_counters_since_start();
  if (!counters) return false;
  counters_baseline_ = *counters;
  return true;
}

// Checks, in order, that the sandbox is available, that a simulator binary is named and that it is
// executable. When why is non-null it gets the first reason for failing.
bool flash_available(std::string* why) {
  if (!sandbox_available(why)) return false;
  std::string binary = flashsim_binary();
  if (binary.empty()) {
    if (why) *why = "the flash simulator is not built in this tree";
    return false;
  }
  if (access(binary.c_str(), X_OK) != 0) {
    if (why) *why = "the flash simulator " + binary + " is missing";
    return false;
  }
  return true;
}

}  // namespace appliance
