/*
 * Reads a JSON file into an owning pointer and adds owned values to json-c objects, passing
 * ownership on only when the add succeeds.
 */
#include "libtarn/servicecfg/servicecfg_common.h"

#include <fcntl.h>
#include <unistd.h>

JsonPtr servicecfg_json_read(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  JsonPtr value(json_object_from_fd(fd));
  (void)close(fd);  // only read
  return value;
}

bool servicecfg_json_add(json_object* object, const char* key, JsonPtr value) {
  if (json_object_object_add(object, key, value.get()) != 0) {
    return false;
  }
  // Released only after success, so on failure the pointer still drops the value.
  value.release();
  return true;
}
