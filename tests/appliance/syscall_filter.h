// Fault injection for the platform kernel's driver-buffer call (system call
// 405, argument 1 reserves, 0 releases). A kernel without it answers ENOSYS.
#pragma once

namespace appliance {

// What call 405 answers: kKernel leaves it to the kernel (ENOSYS here),
// 0 makes it succeed, any other value fails it with that errno.
inline constexpr int kKernel = -1;

struct DriverBufferAnswer {
  int reserve = kKernel;
  int release = kKernel;
};

inline constexpr long kDriverBufferSyscall = 405;

// Installs a seccomp filter on the calling thread, inherited across fork and
// exec. Returns false with errno set when the kernel refuses it.
bool install_driver_buffer_filter(const DriverBufferAnswer& answer);

}  // namespace appliance
