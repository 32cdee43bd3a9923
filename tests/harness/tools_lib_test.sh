#!/usr/bin/env bash
# The shell functions behind tools/run and tools/test: package detection,
# finding the built program, and ending everything a run started.
set -uo pipefail

source "$TELVAR_SOURCE_DIR/tools/lib/common.sh"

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

not() { ! "$@" >/dev/null 2>&1; }

# Succeeds once the command does, trying for up to a minute: processes
# started in the background take a while on a loaded machine.
eventually() {
  local i
  for ((i = 0; i < 600; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

scratch=$(mktemp -d)
others=() # process groups to end whatever happens
trap 'for g in "${others[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done; rm -rf "$scratch"' EXIT

# --- packages ---------------------------------------------------------------
bogus=telvar-no-such-package-$$
check "an installed package is not reported missing, an unknown one is" \
  test "$(telvar_missing_packages dpkg "$bogus")" = "$bogus"
check "nothing to install succeeds without apt-get" \
  env PATH=/nonexistent:/usr/bin:/bin bash -c "source '$TELVAR_SOURCE_DIR/tools/lib/common.sh'; apt-get() { exit 9; }; telvar_ensure_packages dpkg"

as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ((EUID == 0)) && command -v setpriv >/dev/null &&
  "${as_nobody[@]}" test -r "$TELVAR_SOURCE_DIR/tools/lib/common.sh" 2>/dev/null; then
  # An ordinary user without a password-less sudo is told what to run.
  out=$("${as_nobody[@]}" env PATH=/usr/bin:/bin bash -c "source '$TELVAR_SOURCE_DIR/tools/lib/common.sh'; telvar_ensure_packages dpkg $bogus" 2>&1)
  status=$?
  check "without root or sudo it fails" test "$status" -eq 1
  check "without root or sudo it prints the install line" \
    grep -qF "apt-get install -y --no-install-recommends $bogus" <<<"$out"
fi

# --- program ----------------------------------------------------------------
mkdir -p "$scratch/build/src/app"
check "no program in an empty build" not telvar_find_program "$scratch/build"
printf '#!/bin/sh\n' >"$scratch/build/src/app/telvar"
chmod +x "$scratch/build/src/app/telvar"
check "program found under src/app" test "$(telvar_find_program "$scratch/build")" = "$scratch/build/src/app/telvar"
mkdir "$scratch/build/telvar"
check "a directory named telvar is not the program" \
  test "$(telvar_find_program "$scratch/build")" = "$scratch/build/src/app/telvar"

# --- stopping a run -----------------------------------------------------------
marker=TELVAR_TEST_MARKER=$$-$RANDOM
# A daemon that left the run's process group, and a bystander.
env "$marker" setsid sleep 300 </dev/null >/dev/null 2>&1 &
set -m
sleep 300 </dev/null >/dev/null 2>&1 &
bystander=$!
set +m
others+=("$bystander")
marked_count_is() { # n
  local marked
  mapfile -t marked < <(telvar_pids_with_marker "$marker")
  ((${#marked[@]} == $1))
}
# The marker shows once env has started the daemon.
check "the marked daemon is found" eventually marked_count_is 1
telvar_stop_run "" "$marker"
mapfile -t marked < <(telvar_pids_with_marker "$marker")
check "the marked daemon is ended" test "${#marked[@]}" -eq 0
check "an unmarked process is left alone" kill -0 "$bystander"

# A process group whose member ignores TERM is ended with KILL.
set -m
env "$marker" bash -c 'trap "" TERM; sleep 300 & wait' </dev/null >/dev/null 2>&1 &
group=$!
others+=("$group")
set +m
# Its sleep runs once the shell has set its trap.
group_sleeps() { grep -qs "^[0-9]* (sleep) [A-Z] [0-9]* $group " /proc/[0-9]*/stat; }
check "the group is alive before" eventually group_sleeps
telvar_stop_run "$group" "$marker"
check "a member ignoring TERM is ended" not telvar_group_alive "$group"

printf '%d failed\n' "$failures"
((failures == 0))
