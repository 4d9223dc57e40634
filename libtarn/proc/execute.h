// The updater's shell-command runner and its mounts of the system partition.
//
// Commands run through /bin/sh: every value put into a command line from
// outside must be quoted with shell_quote (libtarn/proc/shell_quote.h).
#pragma once

// Runs command through the shell: 0 when the shell ran and exited with
// status 0; -1 otherwise (logged), including a shell ended by a signal.
[[nodiscard]] int UPDTExecute(const char* command);

// Unmounts mount_point: forced in the installation environment, recursive
// on a running system. The exit status of umount (0-255).
[[nodiscard]] int UPDTUmount(const char* mount_point);

// Mounts device at "/tmpRoot" unless it is mounted there already. 0, or the
// non-zero exit status of the command that failed.
[[nodiscard]] int UPDTMountRootPartition(const char* device);

// Tells UPDTUmount that the program runs in the installation environment
// (no "/initrd"); the run context sets it once at start-up.
void UPDTSetNetworkInstall(int network_install);
