// Version records of the installed system and of an unpacked update package.
#pragma once

#include <array>
#include <cstdint>

// The installed system (or the system found on a disk). Zero-filled by the caller.
struct SysInfo {
  int32_t major;
  int32_t minor;
  int32_t version;  // major * 100 + minor % 100
  int32_t buildnumber;
  int32_t buildphase;
  char productversion[33];
  char unique[129];
  char os_name[9];
};

// The update package of a working directory. Zero-filled by the caller.
struct PatchInfo {
  char unique[129];
  char productversion[33];
  int32_t major;
  int32_t minor;
  int32_t buildphase;
  int32_t buildnumber;
  int32_t version;  // major * 100 + minor % 100
  // Space in KiB that the payloads need once unpacked, in staging order.
  int64_t extractsize;
  int64_t packageextractsize;
  int64_t indexdbextractsize;
  int64_t hdpackimgextractsize;
};

// The four payload sizes of a package in their fixed order.
[[nodiscard]] inline std::array<int64_t, 4> PatchInfoSizes(const PatchInfo& info) {
  return {info.extractsize, info.packageextractsize, info.indexdbextractsize,
          info.hdpackimgextractsize};
}

// Whether path is a non-empty regular file with the owner-read bit set.
[[nodiscard]] bool IsUsableVersionFile(const char* path);

// Reads root + "/etc.defaults/tarninfo.conf" and root + "/etc.defaults/VERSION".
// 0, or -1 with *err set to 6 (VERSION key missing or record invalid) or 8
// (unique missing); err is left alone when an argument is absent.
[[nodiscard]] int GetSysInfo(const char* root, SysInfo* info, int* err);

// Reads dir + "/VERSION". 0, or -1 with *err set to 7 (file unusable, key
// missing or record invalid) or 9 (unique missing).
[[nodiscard]] int GetPatchInfo(const char* dir, PatchInfo* info, int* err);
