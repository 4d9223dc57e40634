// One-shot dump of the PostgreSQL databases before an update from an old
// build, whose database files the new release cannot read.
#pragma once

// Fixed path of the dump script.
constexpr const char kPgDumpScriptPath[] = "/tmp/.@DDPGDUMP.sh";

// On an installed build up to 5873, writes the dump script afresh (never
// through a symbolic link), runs it as root and removes it; on later builds
// only removes a leftover script. Failures are logged; the update goes on.
void UPDTDumpPgsqlDatabase();
