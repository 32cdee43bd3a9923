#!/usr/bin/env bash
# What the README's two commands need of a new machine: tools/run's
# configuration builds without the test packages, and every program the
# suite starts comes from a package tools/test installs.
set -uo pipefail

source "$TELVAR_SOURCE_DIR/tools/lib/common.sh"
source "$TELVAR_SOURCE_DIR/tools/lib/packages.sh"

failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    printf 'ok   %s\n' "$what"
  else
    printf 'FAIL %s\n' "$what"
    failures=$((failures + 1))
  fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# GoogleTest and Google Benchmark are test packages: tools/run's build must
# configure as if they were not installed. The same configuration with the
# tests on shows that hiding them works.
configure() { # build dir, extra options...
  local dir=$1
  shift
  cmake -S "$TELVAR_SOURCE_DIR" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON "$@" >"$dir.log" 2>&1
}
not_ok() { ! "$@"; }
check "tools/run's configuration needs no test package" configure "$scratch/run" "${TELVAR_RUN_CMAKE_OPTIONS[@]}" ||
  cat "$scratch/run.log"
check "the test configuration does need them" not_ok configure "$scratch/tests" -DTELVAR_BUILD_TESTS=ON

# Programs the tests and their fixtures start, each with the package of
# the lists that brings it.
listed() { # package
  local p
  for p in "${TELVAR_BUILD_PACKAGES[@]}" "${TELVAR_TEST_PACKAGES[@]}"; do
    [[ $p == "$1" ]] && return 0
  done
  # Part of every Debian system.
  [[ $(dpkg-query -W -f='${Essential} ${Priority}' "$1" 2>/dev/null) =~ yes|required ]]
}
while read -r program package; do
  check "$program is installed" \
    bash -c '[[ -x $0 ]]' "$program" && check "its package $package is in a list" listed "$package"
done <<'LIST'
/usr/bin/curl curl
/usr/bin/gdbus libglib2.0-bin
/usr/bin/dbus-send dbus
/usr/bin/dbus-daemon dbus-daemon
/usr/bin/dbus-run-session dbus-daemon
/usr/bin/Xvfb xvfb
/usr/bin/xvfb-run xvfb
/usr/bin/xauth xauth
/usr/bin/xdotool xdotool
/usr/bin/xwininfo x11-utils
/usr/bin/xrandr x11-xserver-utils
/usr/bin/xprop x11-utils
/usr/bin/prlimit util-linux
/usr/bin/minisign minisign
/usr/bin/python3 python3
/usr/bin/openssl openssl
/usr/bin/unshare util-linux
/usr/bin/setpriv util-linux
/usr/bin/mount mount
/usr/bin/ip iproute2
/usr/bin/tar tar
/usr/bin/gzip gzip
/usr/bin/bwrap bubblewrap
/usr/bin/patchelf patchelf
/usr/bin/rpmlint rpmlint
/usr/bin/glib-compile-schemas libglib2.0-bin
/usr/bin/gio-querymodules libglib2.0-bin
LIST

# A newcomer reads the two commands first: a fenced block right after the
# heading, each line starting with the command itself.
readme_top() {
  awk 'NR == 1 { next } NF { print; if (++n == 4) exit }' "$TELVAR_SOURCE_DIR/README.md" |
    sed -E 's/[[:space:]]+#.*$//'
}
check "the README starts with the two commands in a code block" \
  test "$(readme_top | tr '\n' '|')" = '```sh|tools/run|tools/test|```|'

# The version is set once, in the CMake project; the code reads it from the
# generated header. A copy of it in the sources is what went stale when the
# project's version moved.
copies() { grep -rnF "\"$TELVAR_PROJECT_VERSION\"" "$TELVAR_SOURCE_DIR/src" "$TELVAR_SOURCE_DIR/scripts"; }
check "no source repeats the project's version $TELVAR_PROJECT_VERSION" not_ok copies

((failures == 0))
