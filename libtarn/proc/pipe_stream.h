// Owner of a stream from proc_popen: closing it reaps the child.
#pragma once

#include <cstdio>
#include <memory>

#include "libtarn/proc/child.h"
#include "libtarn/proc/proc.h"

struct PipeCloser {
  // A stream dropped unread: how its child ended is of no interest then.
  void operator()(FILE* stream) const { (void)proc_close_popen(stream); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// Closes the stream now and tells how its child ended (not run: the stream
// was no proc_popen stream or the child could not be waited for).
inline ChildEnd ClosePipe(PipePtr pipe) { return proc_close_popen(pipe.release()); }
