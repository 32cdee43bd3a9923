# Library bundling for tools/package. Source after common.sh.
#
# telvar_private_libraries ROOT: the .deb's and .rpm's own copies of ICU and
# libsodium, whose sonames differ between distributions and releases (ICU
# 72 on Debian 12, 76 on Debian 13; libsodium 23 here, 26 elsewhere), in
# ROOT/usr/lib/telvar/private, found by the program through its run path.
#
# telvar_bundle_appdir APPDIR: everything the program needs beyond a
# desktop's base system into the AppDir: the libraries it and WebKit's web
# and network processes link, WebKit's processes themselves (relocated, see
# below), the GIO modules (TLS, proxy settings, dconf), the GdkPixbuf
# loaders and the GSettings schemas GTK and the proxy module read. What
# stays the system's: glibc, the C++ and GCC run-time libraries, the
# graphics stack (libglvnd's GL/EGL, Mesa's gbm and drm and what Mesa loads
# with them: the X client library and the xcb extensions Mesa uses, the
# Wayland client and server libraries, expat, zlib, zstd) and
# fontconfig with freetype, whose configuration and fonts are the system's.

TELVAR_LIBDIR=$(pkg-config --variable=libdir gio-2.0 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)

# Sonames never bundled. A system library loaded by one of these would
# otherwise get an older copy of a library it shares with us.
telvar_system_library() {
  case $1 in
    ld-linux*.so.* | libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libresolv.so.* | \
      libutil.so.* | libanl.so.* | libmvec.so.* | libBrokenLocale.so.* | libnsl.so.* | libcrypt.so.*) return 0 ;;
    libstdc++.so.* | libgcc_s.so.*) return 0 ;;
    libGL.so.* | libEGL.so.* | libGLX.so.* | libGLdispatch.so.* | libOpenGL.so.* | libGLES*.so.* | libglapi.so.*) return 0 ;;
    libgbm.so.* | libdrm.so.* | libdrm_*.so.* | libxshmfence.so.*) return 0 ;;
    libX11.so.* | libX11-xcb.so.* | libxcb.so.* | libwayland-client.so.* | libwayland-server.so.*) return 0 ;;
    libxcb-dri2.so.* | libxcb-dri3.so.* | libxcb-glx.so.* | libxcb-present.so.* | libxcb-randr.so.* | \
      libxcb-shm.so.* | libxcb-sync.so.* | libxcb-xfixes.so.*) return 0 ;;
    libfontconfig.so.* | libfreetype.so.* | libexpat.so.* | libz.so.* | libzstd.so.*) return 0 ;;
  esac
  return 1
}

# The resolved libraries (soname TAB path) every ELF file in "$@" needs,
# transitively, as the dynamic loader of this machine finds them.
telvar_needed_libraries() {
  local file
  for file in "$@"; do
    ldd "$file" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $1 "\t" $3 }'
  done | sort -u
}

# Copies the needed libraries of "${@:2}" that are not the system's into
# directory $1 (under their sonames, links followed).
telvar_copy_libraries() {
  local dest=$1 soname path
  shift
  mkdir -p "$dest"
  while IFS=$'\t' read -r soname path; do
    telvar_system_library "$soname" && continue
    [[ -e $dest/$soname ]] && continue
    cp -L "$path" "$dest/$soname"
    chmod 0644 "$dest/$soname"
  done < <(telvar_needed_libraries "$@")
}

# Makes the copies in $1 find each other: a library with a run path of its
# own (which hides the program's) gets $ORIGIN instead.
telvar_fix_library_paths() {
  local lib
  for lib in "$1"/*.so*; do
    if [[ -n $(patchelf --print-rpath "$lib") ]]; then
      patchelf --set-rpath '$ORIGIN' "$lib"
    fi
  done
}

# The sonames ELF file $1 names itself (DT_NEEDED).
telvar_direct_needs() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

telvar_private_libraries() {
  local root=$1 private=$1/usr/lib/telvar/private soname path
  local -a files=("$root/usr/bin/telvar" "$root/usr/lib/telvar/webext/libtelvar-webext.so"
    "$root/usr/lib/telvar/libtelvar-update.so")
  local -A wanted=()
  local file
  # What the program, its extension and its update module link themselves,
  # and what those copies link in turn (libicuuc needs libicudata); WebKit's
  # own ICU (76 on Debian 13) is a different soname and stays the system's.
  for file in "${files[@]}"; do
    for soname in $(telvar_direct_needs "$file"); do
      case $soname in libicu*.so.* | libsodium.so.*) wanted[$soname]=1 ;; esac
    done
  done
  mkdir -p "$private"
  while IFS=$'\t' read -r soname path; do
    [[ -n ${wanted[$soname]:-} ]] && cp -L "$path" "$private/$soname"
  done < <(telvar_needed_libraries "${files[@]}")
  while IFS=$'\t' read -r soname path; do
    case $soname in libicu*.so.*) [[ -e $private/$soname ]] || cp -L "$path" "$private/$soname" ;; esac
  done < <(telvar_needed_libraries "$private"/*)
  chmod 0644 "$private"/*
  strip --strip-unneeded --remove-section=.comment "$private"/*
  # ICU's data library links nothing; package checkers take a shared
  # library without dependencies for a broken one, so it names the C
  # library, which every process has loaded anyway.
  local lib
  for lib in "$private"/*; do
    [[ -z $(telvar_direct_needs "$lib") ]] && patchelf --add-needed libc.so.6 "$lib"
  done
  # DT_RPATH rather than DT_RUNPATH: it also serves the libraries' own
  # dependencies (libicuuc needs libicudata).
  patchelf --force-rpath --set-rpath '$ORIGIN/../lib/telvar/private' "$root/usr/bin/telvar"
  patchelf --force-rpath --set-rpath '$ORIGIN/private' "$root/usr/lib/telvar/libtelvar-update.so"
}

# WebKit starts its web and network processes from a directory compiled
# into libwebkit2gtk ($TELVAR_LIBDIR/webkit2gtk-4.1, also the parent of its
# injected bundle). In the bundled copy that path becomes a relative one of
# the same length, "././/lib/..." for "/usr/lib/...", which AppRun makes
# name the AppDir's copy by starting the program in APPDIR/usr.
telvar_relocate_webkit() {
  local lib=$1 from=$TELVAR_LIBDIR/webkit2gtk-4.1
  [[ $from == /usr/* ]] || telvar_die "WebKit's directory $from is not under /usr"
  python3 - "$lib" "$from" <<'EOF' || telvar_die "cannot relocate WebKit's process directory in $lib"
import sys
path, old = sys.argv[1], sys.argv[2].encode()
new = b"././" + old[len(b"/usr"):]
assert len(new) == len(old)
data = open(path, "rb").read()
count = data.count(old + b"\0") + data.count(old + b"/")
if count == 0:
    sys.exit("no " + old.decode() + " in " + path)
data = data.replace(old + b"\0", new + b"\0").replace(old + b"/", new + b"/")
open(path, "wb").write(data)
EOF
}

telvar_bundle_appdir() {
  local appdir=$1 usr=$1/usr
  local lib=$usr/lib/telvar/lib webkit_from=$TELVAR_LIBDIR/webkit2gtk-4.1
  local webkit_to=$usr/${TELVAR_LIBDIR#/usr/}/webkit2gtk-4.1
  local gio_from gio_to=$usr/lib/telvar/gio-modules
  local pixbuf_from pixbuf_to=$usr/lib/telvar/pixbuf-loaders
  gio_from=$(pkg-config --variable=giomoduledir gio-2.0)
  pixbuf_from=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)

  mkdir -p "$webkit_to/injected-bundle" "$gio_to" "$pixbuf_to" "$lib"
  cp -L "$webkit_from/WebKitWebProcess" "$webkit_from/WebKitNetworkProcess" "$webkit_to/"
  cp -L "$webkit_from"/injected-bundle/*.so "$webkit_to/injected-bundle/"
  local module
  for module in libgiognutls.so libgiognomeproxy.so libdconfsettings.so; do
    [[ -f $gio_from/$module ]] && cp -L "$gio_from/$module" "$gio_to/"
  done
  cp -L "$pixbuf_from"/*.so "$pixbuf_to/"
  # The tray icon's library, which the program opens at run time.
  local indicator=$TELVAR_LIBDIR/libayatana-appindicator3.so.1
  [[ -f $indicator ]] || telvar_die "$indicator is missing (apt-get install libayatana-appindicator3-1)"
  cp -L "$indicator" "$lib/"

  telvar_copy_libraries "$lib" "$usr/bin/telvar" "$usr/lib/telvar/webext/libtelvar-webext.so" \
    "$usr/lib/telvar/libtelvar-update.so" \
    "$webkit_to"/WebKit* "$webkit_to"/injected-bundle/*.so "$gio_to"/*.so "$pixbuf_to"/*.so "$lib"/*.so*
  telvar_fix_library_paths "$lib"
  telvar_relocate_webkit "$lib/libwebkit2gtk-4.1.so.0"
  strip --strip-unneeded --remove-section=.comment "$lib"/* "$webkit_to"/WebKit* "$webkit_to"/injected-bundle/*.so \
    "$gio_to"/*.so "$pixbuf_to"/*.so
  patchelf --force-rpath --set-rpath '$ORIGIN/../lib/telvar/lib' "$usr/bin/telvar"
  patchelf --force-rpath --set-rpath '$ORIGIN/lib' "$usr/lib/telvar/libtelvar-update.so"
  local up=${TELVAR_LIBDIR#/usr/}
  up=${up//[^\/]/}
  patchelf --force-rpath --set-rpath "\$ORIGIN/../..${up//\//\/..}/lib/telvar/lib" "$webkit_to"/WebKit*

  # The loaders' cache names them relative to APPDIR/usr, where the program runs.
  GDK_PIXBUF_MODULEDIR=$pixbuf_to "$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" \
    "$pixbuf_to"/*.so | sed "s|\"$usr/|\"./|" >"$usr/lib/telvar/pixbuf-loaders.cache"
  GIO_MODULE_DIR=$gio_to gio-querymodules "$gio_to"

  local schemas=$usr/share/glib-2.0/schemas schema
  mkdir -p "$schemas"
  for schema in /usr/share/glib-2.0/schemas/{org.gtk.Settings.*.gschema.xml,org.gnome.system.proxy.gschema.xml,org.gnome.desktop.interface.gschema.xml,org.gnome.desktop.enums.xml}; do
    [[ -f $schema ]] && cp "$schema" "$schemas/"
  done
  glib-compile-schemas "$schemas"
  rm -f "$schemas"/*.xml
  find "$usr" -type d -exec chmod 0755 {} +
  chmod 0644 "$lib"/* "$gio_to"/* "$pixbuf_to"/* "$schemas"/* "$webkit_to"/injected-bundle/*
  chmod 0755 "$webkit_to"/WebKit*
  # AppRun sees this and sets up the environment for the bundled copies.
  printf 'The libraries, modules and WebKit processes under usr/ are bundled.\n' >"$usr/lib/telvar/bundled"
}
