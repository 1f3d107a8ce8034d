#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# Idempotent: a machine that has everything runs no apt command at all.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  clang libclang-rt-14-dev          # libFuzzer targets
  lld                               # links the large sanitizer test programs in half the time
  libboost1.81-dev                  # never the default libboost-dev (1.74): the two conflict
  nlohmann-json3-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev              # the outgoing HTTP layer (TLS through OpenSSL)
  libbrotli-dev                     # the embedded pages: compressed at build time, decompressed when served
  libsqlite3-dev                    # the conversation history (WAL, FTS5)
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-noto-cjk fonts-noto-color-emoji   # page tests: Debian's browser, and CJK and emoji glyphs for screenshots
  g++-mingw-w64-x86-64-posix wine wine64 googletest   # Windows cross-build, its tests under wine, GoogleTest sources for it
  dpkg-dev tcl perl                  # scripts/build-windows-libs.sh: apt-get source, SQLite's amalgamation, OpenSSL's Configure
  libx11-dev libfontconfig-dev       # global shortcut (X key grabs) and the system font list
  libxrandr-dev openbox              # the X11 dock: monitors, and a window manager that keeps the docked strip
  libgtk-3-dev libwebkit2gtk-4.1-dev   # the desktop back end: GTK windows and WebKitGTK views
  xvfb xauth xdotool dbus-daemon     # display tests: private X server, key presses, a D-Bus session
  xcompmgr                           # display tests on a desktop: a compositor beside openbox
  x11-xserver-utils                  # display tests: two monitors on the one virtual screen (xrandr --setmonitor)
  imagemagick                        # bench/desktop_memory.sh: the ball's first paint and screenshots (import)
  fonts-wqy-microhei fonts-dejavu-core   # known fonts for the font-list tests (Chinese family names, style families)
  python3-sentry-sdk                 # the crash-report tests read our envelopes with the service's own reader
  minisign                           # the updater tests sign release packages with the release tool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exec bash "$(dirname "$0")/install-frontend.sh"
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

exec bash "$(dirname "$0")/install-frontend.sh"
