#!/bin/sh
# A recording stand-in for the desktop's launchers (xdg-open, gio, ...):
# link it under a launcher's name into a directory first on PATH. Each run
# writes one file to $TELVAR_LAUNCH_RECORD named <launcher>.<pid> with lines
#   name=<launcher>  arg=<each argument>  ppid=<parent>  sid=<session>
#   fd0=/fd1=/fd2=<what its standard streams are>  cwd=<its directory>
#   gio_module_dir=/pixbuf_module_file=/apprun_saved=<those variables, or (unset)>
# and opens nothing. Only absolute paths: PATH holds the fakes alone.
fd0=$(/usr/bin/readlink /proc/$$/fd/0)
fd1=$(/usr/bin/readlink /proc/$$/fd/1)
fd2=$(/usr/bin/readlink /proc/$$/fd/2)
# /proc/PID/stat: pid (comm) state ppid pgrp session ...
stat=$(/bin/cat /proc/$$/stat)
rest=${stat##*) }
set -- "$@" "--stat--" $rest
name=${0##*/}
{
  echo "name=$name"
  while [ "$1" != "--stat--" ]; do printf 'arg=%s\n' "$1"; shift; done
  shift
  echo "ppid=$2"
  echo "sid=$4"
  echo "fd0=$fd0"
  echo "fd1=$fd1"
  echo "fd2=$fd2"
  echo "cwd=$PWD"
  echo "gio_module_dir=${GIO_MODULE_DIR-(unset)}"
  echo "pixbuf_module_file=${GDK_PIXBUF_MODULE_FILE-(unset)}"
  echo "apprun_saved=${TELVAR_APPRUN_SAVED-(unset)}"
} > "$TELVAR_LAUNCH_RECORD/.$name.$$"
/bin/mv "$TELVAR_LAUNCH_RECORD/.$name.$$" "$TELVAR_LAUNCH_RECORD/$name.$$"
