#!/bin/sh
# Installs what building, testing and the demo need on Debian 12 (run as root).
# Quiet and quick when everything is already there.
set -eu

packages="g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
libsodium-dev libjson-c-dev libfuse3-dev fuse3 mtd-utils xz-utils e2fsprogs util-linux
mount rsync procps clang-14 libclang-rt-14-dev"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
