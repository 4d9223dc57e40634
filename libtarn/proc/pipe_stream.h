// Owner of a stream from proc_popen: closing it reaps the child.
#pragma once

#include <cstdio>
#include <memory>

#include "libtarn/proc/proc.h"

struct PipeCloser {
  void operator()(FILE* stream) const { proc_pclose(stream); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;
