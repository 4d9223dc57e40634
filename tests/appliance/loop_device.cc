/*
 * Binds a disk image to a free loop device and later tells whether that device still serves it.
 * loop_attach configures the device with auto-clear and records the image path as its file name.
 * loop_released reads that name back, so a device that has been freed or rebound to another image
 * counts as released. The binding lasts while LoopDevice::fd stays open.
 */
#include "tests/appliance/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace appliance {

bool loop_attach(const std::string& image, LoopDevice* loop, std::string* error) {
  int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (image_fd < 0) {
    *error = "cannot open " + image + ": " + std::strerror(errno);
    return false;
  }
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    *error = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
    close(image_fd);
    return false;
  }
  bool attached = false;
  // Parallel sandboxes race for the same free device; the loser retries.
  for (int attempt = 0; attempt < 64 && !attached; ++attempt) {
    int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      *error = std::string("no free loop device: ") + std::strerror(errno);
      // Without a free number no later attempt can succeed, so the loop stops here instead of
      // retrying.
      break;
    }
    std::string path = "/dev/loop" + std::to_string(number);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      continue;
    }
    loop_config config;
    std::memset(&config, 0, sizeof config);
    config.fd = static_cast<__u32>(image_fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    // Fails when another process has bound this number since LOOP_CTL_GET_FREE returned it; the
    // next attempt asks for a fresh number.
    if (ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
      *error = "cannot bind " + path + ": " + std::strerror(errno);
      close(fd);
      continue;
    }
    struct stat st;
    fstat(fd, &st);
    loop->fd = fd;
    loop->number = number;
    loop->device = st.st_rdev;
    attached = true;
  }
  close(control);
  // The bound device keeps its own reference to the image, so both setup descriptors are closed on
  // success and failure alike.
  close(image_fd);
  return attached;
}

bool loop_released(int number, const std::string& image) {
  std::string path = "/dev/loop" + std::to_string(number);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  loop_info64 info;
  std::memset(&info, 0, sizeof info);
  // LOOP_GET_STATUS64 fails on an unbound device, which counts as released, just as a device node
  // that cannot be opened does.
  bool bound = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  if (!bound) return true;
  return std::strncmp(reinterpret_cast<const char*>(info.lo_file_name), image.c_str(),
                      LO_NAME_SIZE - 1) != 0;
}

}  // namespace appliance
