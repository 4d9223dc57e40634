// The bootloader step of the flash stage: the update carries its own script
// that decides whether the bootloader needs rewriting and does it.
#pragma once

constexpr const char kBootloaderScript[] = "uboot_do_upd.sh";

// Runs "uboot_do_upd.sh" of the current directory (the update directory)
// through the shell, with "-g" under a group update. The script's exit status
// is its own business: 0 also when it fails or is absent, -1 only when it
// could not be started.
[[nodiscard]] int TARNRedBootUpdCheckAndApply(int group_update);
