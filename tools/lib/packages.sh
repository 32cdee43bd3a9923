# Debian 12 packages the project needs. Sourced by tools/run and tools/test.

# Building and running the program and the demo service.
TELVAR_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev
  nlohmann-json3-dev libarchive-dev libicu-dev
  libenchant-2-dev
  libayatana-appindicator3-1
  python3 openssl minisign
  libsquashfuse-dev libfuse3-dev liblz4-dev liblzo2-dev
  squashfs-tools
)

# Building the .deb, .rpm and AppImage (tools/package) and checking them.
TELVAR_PACKAGING_PACKAGES=(
  dpkg-dev rpm squashfs-tools fuse3 binutils gzip patchelf libglib2.0-bin rpmlint
  desktop-file-utils gtk-update-icon-cache appstream lintian xdg-utils x11-utils
)

# Running the test suite, benchmarks and fuzzers on top of the build set.
TELVAR_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-daemon dbus
  minisign
  python3-dbus python3-gi gir1.2-glib-2.0
  iproute2 util-linux tar gzip
  x11-utils xdotool x11-xkb-utils
  xdg-desktop-portal xdg-desktop-portal-gtk libglib2.0-bin
  curl bubblewrap x11-xserver-utils
  mutter weston libwayland-dev wayland-protocols
  clang libclang-rt-14-dev
  strace
  "${TELVAR_PACKAGING_PACKAGES[@]}"
)

# The benchmarks' comparison programs (not needed by the tests).
TELVAR_BENCH_PACKAGES=(
  chromium
)
