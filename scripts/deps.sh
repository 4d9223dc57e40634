#!/bin/sh
# Installs the Debian 12 packages one purpose needs (run as root):
#
#   scripts/deps.sh [PURPOSE...]
#
#   demo     the plain build of the updater, updpkg and the simulated
#            appliance, and what the demo runs in it
#   tests    the demo's, and what the test suites, benchmarks, the sanitizer
#            and fuzz builds, the format check and the Debian package's
#            test use (clang-14, strace, dpkg-dev...)
#   shipped  the static builds of the shipped updater: the aarch64 cross
#            compiler, the arm64 libraries (adds dpkg's arm64 architecture)
#            and the user-mode emulator that runs the cross-built tests
#   vm       the demo's (tests/vm/run.sh builds its host tools in the plain
#            build), and what tests/vm/setup.sh makes the VM with:
#            qemu-system-arm, the cross compiler, make, cpio (adds dpkg's
#            arm64 architecture for the kernel packages it fetches)
#   all      every one of them (also with no PURPOSE)
#
# Says what it installs before it does; quiet and quick when everything is
# already there.
set -eu

demo="g++ cmake ninja-build pkg-config libgtest-dev libsodium-dev libjson-c-dev zlib1g-dev
libfuse3-dev xz-utils e2fsprogs util-linux mount"
tests="$demo libgmock-dev libbenchmark-dev fuse3 mtd-utils rsync procps file strace clang-14
libclang-rt-14-dev clang-format-14 dpkg-dev"
shipped="g++ cmake ninja-build pkg-config file g++-aarch64-linux-gnu qemu-user-static
libsodium-dev:arm64 libjson-c-dev:arm64 libgtest-dev:arm64 zlib1g-dev:arm64"
vm="$demo qemu-system-arm make cpio g++-aarch64-linux-gnu"

[ $# -gt 0 ] || set -- all
packages=""
arm64=no
for purpose in "$@"; do
  case $purpose in
    demo) packages="$packages $demo" ;;
    tests) packages="$packages $tests" ;;
    shipped) packages="$packages $shipped" arm64=yes ;;
    vm) packages="$packages $vm" arm64=yes ;;
    all) packages="$packages $tests $shipped $vm" arm64=yes ;;
    *)
      echo "deps.sh: no purpose $purpose (demo, tests, shipped, vm or all)" >&2
      exit 2
      ;;
  esac
done

missing=""
for p in $packages; do
  case " $missing " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
add_arch=no
if [ "$arm64" = yes ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  add_arch=yes
fi
[ -z "$missing" ] && [ "$add_arch" = no ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "deps.sh: installing Debian packages needs root; missing:$missing" >&2
  exit 1
fi
echo "deps.sh ($*): installing the Debian packages$missing (with what they depend on)"
export DEBIAN_FRONTEND=noninteractive
if [ "$add_arch" = yes ]; then
  echo "deps.sh: adding dpkg's foreign architecture arm64 (for the :arm64 packages)"
  dpkg --add-architecture arm64
fi
# The package tools' notes (debconf, init scripts) are shown only when the
# install fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC2086
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "deps.sh: installing$missing failed" >&2
  exit 1
fi
