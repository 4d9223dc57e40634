// Platform answers read from the configuration files, some remembered for
// the life of the process and some for later processes in marker files
// under /tmp. Only markers that root left count: anyone may write to /tmp.
// None of them fails: a read problem answers 0.
#pragma once

// "usbstation" of the platform defaults, read once per process.
[[nodiscard]] int TLIBCConfUsbStation(void);
// "supportraid" of the platform defaults, read once per process.
[[nodiscard]] int TLIBCConfSupportRaid(void);
// A dual-head model: computed once per process, remembered in
// "/tmp/.dualhead" or "/tmp/.not.dualhead".
[[nodiscard]] int TLIBCConfSupportDualHead(void);
// Disaster recovery runs ("runsystemdr" of the live configuration),
// remembered in "/tmp/.systemdr.running" or "/tmp/.systemdr.not.running".
[[nodiscard]] int TLIBCConfSystemdrRunning(void);
// High availability runs: "/tmp/.ha.running" or "/tmp/.ha.not.running" when
// either is a regular file, else "support_ha" and "runha" both "yes".
[[nodiscard]] int TLIBCHAIsRunning(void);
// High availability runs and this node holds the active role.
[[nodiscard]] int TLIBCHAIsRoleActive(void);
