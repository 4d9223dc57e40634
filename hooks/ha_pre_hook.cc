#include "hooks/ha_pre_hook.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libtarn/error/log.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"

namespace {

constexpr const char kModule[] = "updater_hook_pre_lib";

constexpr const char kTarnha[] = "/usr/tarn/tarnha/sbin/tarnha";
constexpr const char kHandleAis[] = "/tmp/ha/handle_ais.sh";
constexpr const char kPairwatchInfo[] = "/var/packages/Pairwatch/INFO";
constexpr const char kMessage[] = "UPDT_PRE";
constexpr int kExecFlags = 0xBB;

// The branch as the handler script receives it, one line each.
constexpr std::string_view kBranchLines[] = {
    R"x("UPDT_PRE"))x",
    R"x(log "[UPDT_PRE]")x",
    R"x({)x",
    R"x(while [ 1 ]; do)x",
    R"x(if ([ -f /user@example.com ] || [ -f /upd@te_passv.pat ]) && [ "" != "$(/bin/crm status|grep standby|grep "\<$($HA_PREFIX/sbin/tarnha --local-name)\>")" ]; then)x",
    R"x(break)x",
    R"x(fi)x",
    R"x(sleep 1)x",
    R"x(done)x",
    R"x(count=0)x",
    R"x(while [ 1 ]; do)x",
    R"x(if [ -f /tmp/ha/ha_remote_busy ]; then)x",
    R"x(/bin/rm /tmp/ha/ha_remote_busy)x",
    R"x(fi)x",
    R"x(if [ $count -ge 10 ]; then)x",
    R"x(if [ "" != "$(/bin/crm status|grep Online|grep "\<$($HA_PREFIX/sbin/tarnha --local-name)\>")" ]; then)x",
    R"x(break)x",
    R"x(fi)x",
    R"x(count=0)x",
    R"x(else)x",
    R"x(count=$(( count + 1 )))x",
    R"x(sleep 1)x",
    R"x(fi)x",
    R"x(done)x",
    R"x(}&)x",
    R"x(;;)x",
};

// sed's insert command turns each doubled backslash back into one and each
// backslash-n into a line break.
[[nodiscard]] std::string BuildSedExpression() {
  std::string expression = R"(/"STRUCT  ")/ i )";
  bool first = true;
  for (std::string_view line : kBranchLines) {
    if (!first) expression += "\\n";
    first = false;
    for (char c : line) {
      if (c == '\\') expression += '\\';
      expression += c;
    }
  }
  return expression;
}

[[nodiscard]] PipePtr RunTarnha(const char* option) {
  return PipePtr(proc_popenl(kTarnha, "r", option, static_cast<const char*>(nullptr)));
}

}  // namespace

const char* UPDTHAPreBranchSedExpression(void) {
  static const std::string expression = BuildSedExpression();
  return expression.c_str();
}

int UPDTHAUpdatePreHook(void) {
  if (TLIBCHAIsRunning() != 1 || TLIBCHAIsRoleActive() != 1 || access(kPairwatchInfo, F_OK) == 0) {
    return 0;
  }

  char status[64] = {};
  {
    PipePtr reader = RunTarnha("--status");
    if (!reader || std::fscanf(reader.get(), "%63s", status) != 1) {
      TLOG(LOG_ERR, kModule, "Failed to get HA status");
      return -1;
    }
    if (std::strcmp(status, "healthy") != 0) {
      TLOG(LOG_ERR, kModule, "HA is not healthy(%s), skip run pre hook", status);
      return 0;
    }
  }

  char peer_name[1024] = {};
  {
    PipePtr reader = RunTarnha("--remote-name");
    if (!reader || std::fscanf(reader.get(), "%1023s", peer_name) != 1 || peer_name[0] == '\0') {
      TLOG(LOG_ERR, kModule, "Failed to get remote host name");
      return -1;
    }
  }

  char peer_address[1024] = {};
  {
    PipePtr reader = RunTarnha("--remote-drbdip");
    if (!reader || proc_fgets(peer_address, sizeof peer_address, reader.get()) == nullptr) {
      TLOG(LOG_ERR, kModule, "Failed to get remote drbd ip");
      return -1;
    }
    peer_address[std::strcspn(peer_address, "\n")] = '\0';
    if (peer_address[0] == '\0') {
      TLOG(LOG_ERR, kModule, "Failed to get remote drbd ip");
      return -1;
    }
  }

  // The script goes to the peer, which runs it as root: it must be root's
  // own file in a directory of root's, not one another account put in /tmp.
  if (TLIBCTmpFileIsOwn(kHandleAis) != 1) {
    TLOG(LOG_ERR, kModule, "%s is not root's own file [%m]", kHandleAis);
    return -1;
  }
  // Policy: exited. sed exits non-zero when it finds nothing to do; only a
  // sed that could not run or was killed stops the hook.
  if (!proc_run_list("/bin/sed", PROC_EXEC_DETACHED_ROOT, "-i", UPDTHAPreBranchSedExpression(),
                     kHandleAis, static_cast<const char*>(nullptr))
           .exited()) {
    TLOG(LOG_ERR, kModule, "Failed to sed file: %s", kHandleAis);
    return -1;
  }

  // Room for the whole address and the fixed parts: never cut.
  char destination[sizeof peer_address + 32];
  std::snprintf(destination, sizeof destination, "root@%s::tarnha_root", peer_address);
  if (proc_execl("/usr/bin/rsync", kExecFlags, "--port=874", "-ltsRcp",
                 "--password-file=/sjv/ihtt/hoogud/fcm/jqsxdofm/lvwbn.xm", kHandleAis, destination,
                 static_cast<const char*>(nullptr)) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to sync the updated handle ais file to remote");
    return -1;
  }

  char node[sizeof peer_name + 16];
  char message[1024];
  std::snprintf(node, sizeof node, "--node=%s", peer_name);
  std::snprintf(message, sizeof message, "--mesg=%s", kMessage);
  // Policy: exited. Only a notice that could not be sent stops the hook.
  if (!proc_run_list("/bin/crm_node", PROC_EXEC_DETACHED_ROOT, node, message,
                     static_cast<const char*>(nullptr))
           .exited()) {
    TLOG(LOG_ERR, kModule, "Failed to send ais to remote");
    return -1;
  }
  return 0;
}
