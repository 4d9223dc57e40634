// Kept for the includes that still name the old place of MallocPtr.
#pragma once

#include "libtarn/memory/malloc_ptr.h"
