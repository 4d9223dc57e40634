// Owner of a directory stream: closes it when the owner goes away.
#pragma once

#include <dirent.h>

#include <memory>

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;
