#include "updater/pgdump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/installed_build.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/proc.h"

namespace {

constexpr const char kModule[] = "pgdump";

// This step takes a longer build number text than other readers.
constexpr int kBuildLength = 255;
// The last build whose database files need the dump.
constexpr long kLastBuildToDump = 5873;

// Starts the database service, dumps every database next to its data and
// stops the service again.
constexpr char kScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/tarn/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/tarn/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/tarn/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kScript - 1 == 431);

// Whatever is at the script's name goes, a planted directory included.
void RemoveScript() {
  if (TLIBCTmpPathRemove(kPgDumpScriptPath) != 0) {
    TLOG(LOG_ERR, kModule, "%s could not be removed [%m]", kPgDumpScriptPath);
  }
}

// The script is run as root from a fixed path in a directory everybody may
// write: it is created anew, never through what someone else put there.
[[nodiscard]] bool WriteScript() {
  UniqueFd fd(TLIBCTmpFileCreate(kPgDumpScriptPath, O_WRONLY, 0700));
  if (!fd.valid()) {
    return false;
  }
  FILE* file = fdopen(fd.get(), "w");
  if (file == nullptr) {
    return false;
  }
  (void)fd.release();  // the stream owns it now
  bool written = std::fwrite(kScript, 1, sizeof kScript - 1, file) == sizeof kScript - 1;
  return std::fclose(file) == 0 && written;
}

[[nodiscard]] bool DumpDatabase() {
  if (!WriteScript()) {
    TLOG(LOG_ERR, kModule, "failed to create script for upgrading PostgreSQL [%m]");
    return false;
  }
  // The shell opens the script by its name: it must still be ours.
  if (TLIBCTmpFileIsOwn(kPgDumpScriptPath) != 1 ||
      proc_exec("/bin/sh", kPgDumpScriptPath, nullptr, nullptr, nullptr) != 0) {
    char record[64];
    TLOG(LOG_ERR, kModule, "failed to dump database%s", error_suffix(record, sizeof record));
    return false;
  }
  return true;
}

}  // namespace

void UPDTDumpPgsqlDatabase() {
  const InstalledBuild build = ReadInstalledBuild(kVersionFile, kBuildLength);
  bool dumped = false;
  if (build.found < 0) {
    TLOG(LOG_ERR, kModule, "Failed to get build number");
  } else if (build.number() > kLastBuildToDump) {
    RemoveScript();
    return;
  } else {
    dumped = DumpDatabase();
  }
  RemoveScript();
  if (!dumped) {
    TLOG(LOG_ERR, kModule, "Failed to dump pgsql database.");
  }
}
