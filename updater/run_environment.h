// What the caller hands on to a run: the file mode mask, the environment,
// open descriptors and the SIGCHLD disposition. The updater runs as root and
// starts shells and tools by the dozen; none of that may depend on how its
// caller happened to be set up.
#pragma once

// The search path of every run and of every program it starts.
inline constexpr char kRunSearchPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Sets the run's own environment: umask 022, PATH kRunSearchPath, the
// loader's and the shells' steering variables (LD_*, IFS, ENV, BASH_ENV,
// CDPATH, ...) removed, every descriptor above 2 closed and SIGCHLD at its
// default. Called first thing in main, before anything is opened.
void UPDTPrepareRunEnvironment();

// 1 when the environment variable name (the text before '=') steers the
// loader, the C library or a shell, so a run must not hand it on; else 0.
[[nodiscard]] int UPDTIsSteeringVariable(const char* name);
