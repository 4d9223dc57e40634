#include "fuzz/fuzz_support.h"

// Targets without set-up of their own only need the private root; the others
// define this themselves and enter the private root first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterPrivateRoot();
  return 0;
}
