// Loop devices for the appliance's disk images. They detach themselves once
// no file system and no descriptor holds them, so a sandbox that dies in any
// way leaves none behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace appliance {

struct LoopDevice {
  int fd = -1;      // open descriptor that keeps the device bound
  int number = -1;  // N of /dev/loopN
  dev_t device = 0;
};

// Binds image to a free loop device with auto-clear. False with *error set
// when that fails.
bool loop_attach(const std::string& image, LoopDevice* loop, std::string* error);

// True when /dev/loopN no longer serves image (detached, or taken over by
// another image since).
bool loop_released(int number, const std::string& image);

}  // namespace appliance
