// Owner of memory from malloc, calloc, strdup or getcwd: frees it when the
// owner goes away.
#pragma once

#include <cstdlib>
#include <memory>

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
