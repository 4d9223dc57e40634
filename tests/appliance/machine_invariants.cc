/*
 * Judges a simulated appliance after an updater run. machine_state snapshots the names of the
 * kernel and ramdisk the bootloader would load, the eMMC boot partition's files, the files staged
 * on the volume and the recovery patch's checksum file. machine_problems takes a fresh snapshot
 * into *after and compares it with the snapshot from before the run and with MachineExpect, using
 * the checks that fit the ending run_end chose. windows_from_fis rewrites the flash layout from
 * the FIS directory, as a restart would, so it must run between a power cut and the judgement of
 * that run.
 */
#include "tests/appliance/machine_invariants.h"

#include <algorithm>
#include <optional>

#include "tests/appliance/flash_life.h"

namespace appliance {
namespace {

constexpr char kPendingRun[] = "/var/lib/updater/pending-run";
constexpr char kRunLock[] = "/run/updater.lock";
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kSystemMount[] = "/tmpRoot";
constexpr char kRecoveryPatchSum[] = "/.tarn/patch/checksum.tarn";
// What a run stages on its volume.
constexpr const char* kStagedNames[] = {"TarnUpgrade.tar", "TarnUpgrade.tar.gz", "checksum.tarn",
                                        "TarnUpgradeIndexdb.txz", "TarnUpgradeTarnhdpackImg.txz"};

// Both names go into one string, so a single comparison covers the pair and the same text serves
// in messages.
std::string Pair(const MachineState& state) {
  return "kernel " + state.kernel + ", ramdisk " + state.ramdisk;
}

// A run that died on the boot partition leaves it mounted where it worked
// on it, and busy: read there then.
std::map<std::string, std::string> BootFiles(Appliance& app) {
  std::map<std::string, std::string> files;
  // mountpoint -q exits 0 only when the path is a mount point; otherwise the partition is read
  // straight from its disk image.
  if (app.run({"/usr/bin/mountpoint", "-q", kBootMount}).exit_code == 0) {
    for (const std::string& name : app.list_dir(kBootMount)) {
      if (std::optional<std::string> content = app.read_file(std::string(kBootMount) + "/" + name))
        files[name] = *content;
    }
    return files;
  }
  for (const std::string& name : app.list_disk_dir(Disk::boot, "/")) {
    if (std::optional<std::string> content = app.read_disk_file(Disk::boot, "/" + name))
      files[name] = *content;
  }
  return files;
}

// The images the bootloader of an eMMC model reads from its boot partition.
std::map<std::string, std::string> BootImages(const MachineState& state) {
  std::map<std::string, std::string> images;
  // Only these three count when a failed run is judged; other files on the boot partition may
  // change without a problem.
  for (const char* name : {"zImage", "rd.gz", "vendor"}) {
    const auto found = state.boot_files.find(name);
    if (found != state.boot_files.end()) images[name] = found->second;
  }
  return images;
}

// A boot file written under its new name, not yet renamed into place.
bool LeftOnBootPartition(const std::string& name) {
  // For example ".zImage.new" (11 characters) matches, but ".new" alone does not, since at least
  // one character must sit between the dot and the suffix.
  return name.size() > 5 && name[0] == '.' && name.ends_with(".new");
}

// Whether a run still holds the lock of the machine. The file itself stays.
bool LockHeld(Appliance& app) {
  if (!app.exists(kRunLock)) return false;
  // A shared non-blocking lock is refused only while the lock is held exclusively, so any nonzero
  // exit, including any other flock failure, reads as held.
  const RunResult probe = app.run({"/usr/bin/flock", "-n", "-s", kRunLock, "/bin/true"});
  return probe.exit_code != 0;
}

}  // namespace

RunEnd run_end(const RunResult& result, bool power_cut) {
  // Timeout is checked first, so a run killed for hanging is kHung, not kDied. A signal or
  // negative exit code means the run did not end on its own, and only power_cut separates
  // kPowerCut from kDied. Exit 75 is kRefused; any other nonzero status is kFailed.
  if (result.timed_out) return RunEnd::kHung;
  if (result.signal != 0 || result.exit_code < 0)
    return power_cut ? RunEnd::kPowerCut : RunEnd::kDied;
  if (result.exit_code == 0) return RunEnd::kCompleted;
  return result.exit_code == 75 ? RunEnd::kRefused : RunEnd::kFailed;
}

const char* run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::kCompleted:
      return "completed";
    case RunEnd::kFailed:
      return "failed";
    case RunEnd::kRefused:
      return "was refused";
    case RunEnd::kDied:
      return "died";
    case RunEnd::kPowerCut:
      return "lost its power";
    case RunEnd::kHung:
      return "hung";
  }
  return "";
}

MachineState machine_state(Appliance& app, const MachineExpect& expect) {
  MachineState state;
  const std::optional<FlashState> flash = app.flash_state();
  const std::optional<Layout> layout = app.flash_layout();
  // Without a readable flash or layout, kernel and ramdisk stay "none", which machine_problems
  // reports as no whole pair.
  if (flash && layout) {
    const std::vector<FisRecord> fis = app.fis_directory();
    auto loaded = [&](const std::string& entry) {
      const auto images = expect.images.find(entry);
      // An entry with no candidate images in expect is named "none" without reading the flash.
      if (images == expect.images.end()) return std::string("none");
      return loaded_image(flash->image, layout->flash_base, fis, entry, images->second);
    };
    state.kernel = loaded("zImage");
    state.ramdisk = loaded("rd.gz");
  }
  if (app.config().emmc) state.boot_files = BootFiles(app);
  // Only presence is recorded, in kStagedNames order; a failed run is judged by the names that
  // were not staged before.
  for (const char* name : kStagedNames) {
    if (app.exists(expect.volume + "/" + name)) state.staged.emplace_back(name);
  }
  // A dead run may leave the system partition mounted too.
  state.recovery_patch = (app.run({"/usr/bin/mountpoint", "-q", kSystemMount}).exit_code == 0
                              ? app.read_file(std::string(kSystemMount) + kRecoveryPatchSum)
                              : app.read_disk_file(Disk::system, kRecoveryPatchSum))
                             .value_or("");
  return state;
}

std::vector<std::string> machine_problems(Appliance& app, const MachineExpect& expect, RunEnd end,
                                          const MachineState& before, MachineState* after) {
  std::vector<std::string> problems;
  *after = machine_state(app, expect);
  const MachineState& now = *after;
  // Every check below runs regardless of earlier findings, so one call can report several
  // problems.
  if (end == RunEnd::kHung) problems.push_back("the run hung");
  if (now.kernel == "none" || now.ramdisk == "none")
    problems.push_back("the bootloader finds no whole pair: " + Pair(now));

  // Windows and blocks hold once no update is under way: a dead run's are
  // the next run's to make good.
  if (end != RunEnd::kDied && end != RunEnd::kHung) {
    // For kPowerCut these checks expect windows_from_fis to have run already; otherwise windows
    // moved by the run are reported.
    const std::optional<FlashState> flash = app.flash_state();
    const std::optional<Layout> layout = app.flash_layout();
    if (!flash || !layout) {
      problems.push_back("the flash cannot be read: " + app.error());
    } else {
      FlashLifeExpect life;
      // Blocks already lost on the installed flash are not charged to the run.
      life.lost_before = expect.lost_before;
      for (std::string& problem :
           flash_life_problems(flash->image, *layout, app.fis_directory(), life))
        problems.push_back(std::move(problem));
    }
  }

  switch (end) {
    case RunEnd::kCompleted: {
      if (now.kernel != expect.update_kernel || now.ramdisk != expect.update_ramdisk)
        problems.push_back("exit 0, but the bootloader loads " + Pair(now) + ", not the update's");
      if (expect.package != nullptr) {
        const std::vector<VerdictRow> rows = media_verdict(app, *expect.package, expect.volume);
        // The recovery patch of before, whole, where the run could not make
        // its own.
        const bool earlier_patch = !now.recovery_patch.empty() &&
                                   now.recovery_patch == before.recovery_patch &&
                                   std::any_of(rows.begin(), rows.end(), [](const VerdictRow& row) {
                                     return row.medium.starts_with("recovery patch") &&
                                            row.holds == "checksum.tarn" && row.verdict == "ok";
                                   });
        // earlier_patch holds when the recovery patch is unchanged from before and its checksum
        // file still checks ok. In that case every recovery-patch row is excused, since the run
        // kept the old patch; every other row must be ok.
        for (const VerdictRow& row : rows) {
          if (row.verdict != "ok" && !(earlier_patch && row.medium.starts_with("recovery patch")))
            problems.push_back("exit 0, but " + row.medium + " " + row.holds + ": " + row.verdict);
        }
      }
      for (const auto& [name, content] : now.boot_files) {
        if (LeftOnBootPartition(name)) problems.push_back("left on the boot partition: " + name);
      }
      // Without a package, update_dir is empty and the first path checked becomes "/b@ckup".
      const std::string update_dir = expect.package != nullptr ? expect.package->dir : "";
      for (const std::string& path : {update_dir + "/b@ckup", expect.volume + "/tarnb@ckup/begun",
                                      std::string(kPendingRun)}) {
        if (app.exists(path)) problems.push_back("left behind by a completed run: " + path);
      }
      break;
    }
    case RunEnd::kFailed:
    case RunEnd::kRefused: {
      // A failing run after a dead one may go back to the machine before it.
      const bool settled_too = end == RunEnd::kFailed && expect.settled != nullptr;
      // A difference from before is excused when a failed run left the pair as it was in
      // expect.settled. A refused run gets no such excuse.
      if (Pair(now) != Pair(before) && (!settled_too || Pair(now) != Pair(*expect.settled)))
        problems.push_back(std::string("a run that ") + run_end_name(end) +
                           " changed what the bootloader loads: " + Pair(before) + " before, " +
                           Pair(now) + " now");
      if (BootImages(now) != BootImages(before) &&
          (!settled_too || BootImages(now) != BootImages(*expect.settled)))
        problems.push_back(std::string("a run that ") + run_end_name(end) +
                           " changed the boot partition's images");
      // A staged name that was also there before is not the run's; only new names count.
      for (const std::string& name : now.staged) {
        if (std::find(before.staged.begin(), before.staged.end(), name) == before.staged.end())
          problems.push_back(std::string("a run that ") + run_end_name(end) + " left " +
                             expect.volume + "/" + name + " staged");
      }
      break;
    }
    case RunEnd::kDied:
    case RunEnd::kPowerCut:
      // Kernel and ramdisk are checked apart, so a mixed pair of old kernel and new ramdisk passes
      // here as long as each half is the machine's or the update's.
      if (now.kernel != before.kernel && now.kernel != expect.update_kernel)
        problems.push_back("a dead run left a kernel of neither the machine (" + before.kernel +
                           ") nor the update: " + now.kernel);
      if (now.ramdisk != before.ramdisk && now.ramdisk != expect.update_ramdisk)
        problems.push_back("a dead run left a ramdisk of neither the machine (" + before.ramdisk +
                           ") nor the update: " + now.ramdisk);
      break;
    case RunEnd::kHung:
      break;
  }
  // A hung run is not checked for the lock; every other ending must have released it.
  if (end != RunEnd::kHung && LockHeld(app)) problems.push_back("the run lock is still held");
  return problems;
}

bool windows_from_fis(Appliance& app) {
  std::optional<FlashState> state = app.flash_state();
  std::optional<Layout> layout = app.flash_layout();
  if (!state || !layout) return false;
  const std::vector<FisRecord> fis = app.fis_directory();
  for (Window& window : layout->windows) {
    for (const FisRecord& record : fis) {
      // Records named differently or starting below the flash base are ignored; when several
      // match, the last one in the directory sets the window.
      if (record.name != window.name || record.flash_base < layout->flash_base) continue;
      // For example, a record at flash base + 0x40000 with size 0x20000 gives the window offset
      // 0x40000 and size 0x20000.
      window.offset = record.flash_base - layout->flash_base;
      window.size = record.size;
    }
  }
  state->layout = flashsim::FormatLayout(*layout);
  // Only the layout text changes; the flash bytes are written back as they were read.
  return app.restore_flash(*state);
}

}  // namespace appliance
