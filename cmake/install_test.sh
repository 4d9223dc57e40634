#!/bin/sh
# Tests of the install rules, on a finished development build:
#
#   cmake/install_test.sh prefix BUILD VERSION
#     `cmake --install BUILD --prefix TMP` fills TMP with exactly the
#     programs, the manual page and the documents, and the programs run
#     from there;
#   cmake/install_test.sh deb BUILD VERSION
#     `cpack` makes updpkg_VERSION_ARCH.deb with updpkg, its manual page and
#     its document, and the package's fields name it and its dependencies
#     (exit 77, skipped, without dpkg-deb).
set -eu
mode=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

# Every file below DIR, one per line, sorted, as ./path.
files_of() {
  (cd "$1" && find . -type f -o -type l | LC_ALL=C sort)
}

check_page() {
  gzip -t "$1" || fail "$1 is not gzip"
  page=$(gzip -dc "$1")
  for part in '.TH UPDPKG 1' '.SH NAME' '.SH COMMANDS' '.SS create' '.SS verify' '\-\-model UNIQUE'; do
    case $page in *"$part"*) ;; *) fail "$1 lacks $part" ;; esac
  done
}

case $mode in
  prefix)
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || {
      cat "$work/log" >&2
      fail "cmake --install failed"
    }
    files_of "$prefix" >"$work/found"
    cat >"$work/expected" <<'END'
./bin/updater
./bin/updpkg
./share/doc/updater/README.md
./share/doc/updater/failures.md
./share/doc/updater/other-accounts.md
./share/doc/updater/shipped.md
./share/doc/updater/usage.md
./share/doc/updpkg/release-engineering.md
./share/man/man1/updpkg.1.gz
END
    diff -u "$work/expected" "$work/found" || fail "the prefix holds other files than these"
    for program in updater updpkg; do
      [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
    done
    [ "$("$prefix/bin/updpkg" --version)" = "updpkg $version" ] || fail "bin/updpkg --version"
    check_page "$prefix/share/man/man1/updpkg.1.gz"
    # Only the named component: the package tool without the updater.
    cmake --install "$build" --prefix "$work/component" --component updpkg >/dev/null
    [ -x "$work/component/bin/updpkg" ] && [ ! -e "$work/component/bin/updater" ] ||
      fail "--component updpkg installs bin/updpkg alone of the programs"
    ;;
  deb)
    command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
    (cd "$build" && cpack -B "$work/out" >"$work/log" 2>&1) || {
      cat "$work/log" >&2
      fail "cpack failed"
    }
    deb="$work/out/updpkg_${version}_$(dpkg --print-architecture).deb"
    [ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"
    [ "$(dpkg-deb -f "$deb" Package)" = updpkg ] || fail "Package is not updpkg"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    for needed in libsodium libjson-c zlib1g xz-utils; do
      case $depends in *"$needed"*) ;; *) fail "Depends lacks $needed: $depends" ;; esac
    done
    dpkg-deb -x "$deb" "$work/root"
    files_of "$work/root" >"$work/found"
    cat >"$work/expected" <<'END'
./usr/bin/updpkg
./usr/share/doc/updpkg/release-engineering.md
./usr/share/man/man1/updpkg.1.gz
END
    diff -u "$work/expected" "$work/found" || fail "the package holds other files than these"
    [ "$("$work/root/usr/bin/updpkg" --version)" = "updpkg $version" ] || fail "updpkg --version"
    check_page "$work/root/usr/share/man/man1/updpkg.1.gz"
    echo "$deb:"
    dpkg-deb -f "$deb"
    dpkg-deb -c "$deb"
    ;;
  *) fail "no mode $mode" ;;
esac
echo "passed"
