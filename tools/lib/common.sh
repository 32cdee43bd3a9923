# Shell functions shared by tools/run and tools/test. Source after setting
# TELVAR_ROOT to the repository's top directory.

# What tools/run configures on top of its build type and addresses: the
# program alone, so that it needs none of the test packages.
TELVAR_RUN_CMAKE_OPTIONS=(-DTELVAR_BUILD_TESTS=OFF -DTELVAR_BUILD_BENCH=OFF)

telvar_say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
telvar_die() { telvar_say "$*"; exit 1; }

# Prints the names among "$@" that dpkg does not list as installed.
telvar_missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
    [[ $status == ii* ]] || printf '%s\n' "$pkg"
  done
}

# Installs whatever of "$@" is missing: directly as root, through a
# password-less sudo otherwise, and when neither works prints the command
# to run and fails.
telvar_ensure_packages() {
  command -v dpkg-query >/dev/null 2>&1 ||
    telvar_die "dpkg-query not found: this script expects Debian 12 (or a derivative)"
  local missing
  mapfile -t missing < <(telvar_missing_packages "$@")
  ((${#missing[@]} == 0)) && return 0

  local -a as_root=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      as_root=(sudo -n)
    else
      telvar_say "these Debian packages are missing: ${missing[*]}"
      telvar_say "install them with:"
      printf '  sudo apt-get install -y --no-install-recommends %s\n' "${missing[*]}" >&2
      exit 1
    fi
  fi
  telvar_say "installing ${missing[*]}"
  local -a install=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}")
  # A machine that never ran apt-get update has no package lists yet;
  # refresh them once when the first attempt fails.
  if ! "${install[@]}"; then
    "${as_root[@]}" apt-get update
    "${install[@]}"
  fi
  mapfile -t missing < <(telvar_missing_packages "${missing[@]}")
  ((${#missing[@]} == 0)) || telvar_die "still missing after apt-get: ${missing[*]}"
}

# The program's executable in build directory $1, wherever the build put it.
telvar_find_program() {
  local candidate
  for candidate in "$1/telvar" "$1/src/app/telvar"; do
    if [[ -x $candidate && -f $candidate ]]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}

# Processes whose environment carries the marker NAME=VALUE: everything a
# run started, including daemons that left its process group.
telvar_pids_with_marker() {
  local file pid
  while IFS= read -r file; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] || printf '%s\n' "$pid"
  done < <(grep -lzxF -- "$1" /proc/[0-9]*/environ 2>/dev/null || true)
}

# Whether process group $1 still has a live (not zombie) member.
telvar_group_alive() {
  local stat rest
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    rest=${rest##*) }  # skip "pid (comm) ", comm may hold spaces
    read -r -a rest <<<"$rest"
    # Fields after comm: state ppid pgrp ...
    if [[ ${rest[2]} == "$1" && ${rest[0]} != Z ]]; then
      return 0
    fi
  done
  return 1
}

# Ends process group $1 (if any) and every process carrying marker $2:
# TERM first, KILL for whatever is still there a moment later.
telvar_stop_run() {
  local pgid=$1 marker=$2 pids i
  if [[ -n $pgid ]]; then
    kill -TERM -- "-$pgid" 2>/dev/null || true
  fi
  mapfile -t pids < <(telvar_pids_with_marker "$marker")
  if ((${#pids[@]})); then kill -TERM -- "${pids[@]}" 2>/dev/null || true; fi
  for i in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t pids < <(telvar_pids_with_marker "$marker")
    if ((${#pids[@]} == 0)) && { [[ -z $pgid ]] || ! telvar_group_alive "$pgid"; }; then
      return 0
    fi
    sleep 0.2
  done
  if [[ -n $pgid ]]; then kill -KILL -- "-$pgid" 2>/dev/null || true; fi
  mapfile -t pids < <(telvar_pids_with_marker "$marker")
  if ((${#pids[@]})); then kill -KILL -- "${pids[@]}" 2>/dev/null || true; fi
  return 0
}
