// The pre- and post-update hooks: two constant tables of actions, each run
// in a child process of its own, selected by the installed build number.
#pragma once

#include <cstdint>

enum : int {
  UPDT_HOOK_SOFT = 1,  // a failure is only logged
  UPDT_HOOK_HARD = 2,  // a failure stops a pre run
};

struct UPDTHookEntry {
  // 0: every system; N: only a system whose installed build is N or lower.
  uint32_t build_number;
  // 0 is success. A table ends with a row without a hook.
  int (*hook)(void);
  int type;
};

extern const UPDTHookEntry kUPDTPreHooks[];
extern const UPDTHookEntry kUPDTPostHooks[];

// mode 1 runs the pre table, any other value the post table. Pre: 0, or the
// result of the first failed hard row. Post: always 0.
[[nodiscard]] int UPDTRunHooks(int mode);

// The installed build number: key "buildnumber" of the version file at path
// ("/etc.defaults/VERSION" for UPDTRunHooks); 0 when it cannot be read.
[[nodiscard]] unsigned UPDTInstalledBuild(const char* version_path);

// The two runs over a given table for a given installed build.
[[nodiscard]] int UPDTRunPreHooks(const UPDTHookEntry* table, unsigned current_build);
[[nodiscard]] int UPDTRunPostHooks(const UPDTHookEntry* table, unsigned current_build);

// 0 when skipped or successful, the hook's result otherwise, -1 for no row.
[[nodiscard]] int UPDTRunHook(const UPDTHookEntry* row, unsigned current_build);

// Runs hook in a child with its standard streams on /dev/null. The child's
// exit status (0 to 255), or -1 when no child could be started or the child
// was ended by a signal.
[[nodiscard]] int UPDTForkHook(int (*hook)(void));

// Does nothing; 0.
[[nodiscard]] int UPDTHookNone(void);
