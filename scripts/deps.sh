#!/bin/sh
# Installs what building, testing and the demo need on Debian 12 (run as root),
# and the cross build of the shipped updater: the aarch64 cross compiler, the
# arm64 libraries (Debian multiarch) and the user-mode emulator that runs the
# cross-built tests. Quiet and quick when everything is already there.
set -eu

packages="g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
libsodium-dev libjson-c-dev libfuse3-dev fuse3 mtd-utils xz-utils e2fsprogs util-linux
mount rsync procps file strace clang-14 libclang-rt-14-dev clang-format-14
g++-aarch64-linux-gnu qemu-user-static libsodium-dev:arm64 libjson-c-dev:arm64 libgtest-dev:arm64
zlib1g-dev zlib1g-dev:arm64"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing the Debian packages$missing"
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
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
