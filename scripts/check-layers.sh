#!/bin/sh
# Fails when a file includes a header of a higher layer, or when a source
# file of a layer is missing from its folder's explicit source lists. The
# layers, from the bottom: libtarn, run, checks and hooks, bootimage,
# updater, and beside it the package tool updpkg, which nothing includes.
# Tests, test helpers and benchmarks may also include the test
# tooling below tests/.
set -eu
cd "$(dirname "$0")/.."

allowed() {
  case $1 in
    libtarn) echo "libtarn" ;;
    run) echo "libtarn run" ;;
    checks) echo "libtarn run checks" ;;
    hooks) echo "libtarn run hooks" ;;
    bootimage) echo "libtarn run checks bootimage" ;;
    updater) echo "libtarn run checks hooks bootimage updater" ;;
    updpkg) echo "libtarn run checks bootimage updpkg" ;;
  esac
}

status=0
for layer in libtarn run checks hooks bootimage updater updpkg; do
  for file in $(find "$layer" -name '*.h' -o -name '*.cc' | sort); do
    permitted=$(allowed "$layer")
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
for layer in libtarn run checks hooks bootimage updater updpkg; do
  for file in $(find "$layer" -name '*.cc' | sort); do
    if ! grep -qw -- "${file#"$layer"/}" "$layer/CMakeLists.txt"; then
      echo "$file: not in the source lists of $layer/CMakeLists.txt" >&2
      status=1
    fi
  done
done
exit $status
