#!/bin/sh
# Fails when a file includes a header of a higher layer, or when a source
# file of a layer is missing from its folder's explicit source lists. The
# layers are the build's (UPDATER_LAYERS in cmake/layers.cmake); below, what
# each may include: the layers under it, checks and hooks side by side, and
# beside the top updater the package tool updpkg, which nothing includes.
# Tests, test helpers and benchmarks may also include the test
# tooling below tests/. The boot image layer is built in rooms (common/,
# then mtd/ and emmc/, then the stage in the folder itself), whose
# production files include only their own room and those under it.
set -eu
cd "$(dirname "$0")/.."

layers=$(sed -n 's/^set(UPDATER_LAYERS \(.*\))$/\1/p' cmake/layers.cmake)
if [ -z "$layers" ]; then
  echo "check-layers: no UPDATER_LAYERS in cmake/layers.cmake" >&2
  exit 2
fi

allowed() {
  case $1 in
    libtarn) echo "libtarn" ;;
    run) echo "libtarn run" ;;
    checks) echo "libtarn run checks" ;;
    hooks) echo "libtarn run hooks" ;;
    bootimage) echo "libtarn run checks bootimage" ;;
    updater) echo "libtarn run checks hooks bootimage updater" ;;
    updpkg) echo "libtarn run checks bootimage updpkg" ;;
    *) echo "check-layers: $1 is not in the table of what each layer may include" >&2
       return 1 ;;
  esac
}

status=0
for layer in $layers; do
  for file in $(find "$layer" -name '*.h' -o -name '*.cc' | sort); do
    permitted=$(allowed "$layer") || exit 2
    case $file in
      *_test.cc | *_bench.cc | *_testutil.h) permitted="$permitted tests" ;;
    esac
    for target in $(sed -n 's/^#include "\([^/"]*\)\/.*/\1/p' "$file" | sort -u); do
      case " $permitted " in
        *" $target "*) ;;
        *)
          echo "$file: includes from $target/, which is not below $layer/" >&2
          status=1
          ;;
      esac
    done
  done
done
# Inside a layer, its rooms in floors: what a room's files may include of
# their own layer (any room not listed may include all of it).
rooms_allowed() {
  case $1 in
    bootimage/common/*) echo "bootimage/common" ;;
    bootimage/mtd/*) echo "bootimage/common bootimage/mtd" ;;
    bootimage/emmc/*) echo "bootimage/common bootimage/emmc" ;;
    *) echo "" ;;
  esac
}
for file in $(find bootimage -name '*.h' -o -name '*.cc' | sort); do
  permitted=$(rooms_allowed "$file")
  [ -n "$permitted" ] || continue
  case $file in
    *_test.cc | *_bench.cc | *_testutil.h) continue ;;
  esac
  for target in $(sed -n 's/^#include "\(bootimage\/[^"]*\)\/[^/"]*"$/\1/p;s/^#include "bootimage\/[^/"]*"$/bootimage/p' "$file" | sort -u); do
    case " $permitted " in
      *" $target "*) ;;
      *)
        echo "$file: includes from $target/, which is not below its room" >&2
        status=1
        ;;
    esac
  done
done
for layer in $layers; do
  for file in $(find "$layer" -name '*.cc' | sort); do
    if ! grep -qw -- "${file#"$layer"/}" "$layer/CMakeLists.txt"; then
      echo "$file: not in the source lists of $layer/CMakeLists.txt" >&2
      status=1
    fi
  done
done
exit $status
