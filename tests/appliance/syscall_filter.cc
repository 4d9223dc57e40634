/*
 * Builds a classic BPF seccomp program that lets every call through except system call 405 of the
 * native architecture. For that call, the low word of the first argument decides: 1 takes
 * answer.reserve, and any other value takes answer.release. action turns kKernel into allow and
 * any other value into an errno return. The program is installed with the seccomp system call, or
 * with prctl when that call itself is missing.
 */
#include "tests/appliance/syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace appliance {
namespace {

#if defined(__x86_64__)
constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
#error "unsupported architecture"
#endif

__u32 action(int answer) {
  if (answer == kKernel) return SECCOMP_RET_ALLOW;
  // The errno is masked to the data bits, so an answer of 0 makes the call return 0, which is
  // success.
  return SECCOMP_RET_ERRNO | (static_cast<__u32>(answer) & SECCOMP_RET_DATA);
}

constexpr __u32 kArgumentLow = offsetof(seccomp_data, args[0]);

}  // namespace

bool install_driver_buffer_filter(const DriverBufferAnswer& answer) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDriverBufferSyscall, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low word of the first argument (little-endian): 1 reserves.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgumentLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action(answer.reserve)),
      BPF_STMT(BPF_RET | BPF_K, action(answer.release)),
  };
  sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) return true;
  if (errno != ENOSYS) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace appliance
