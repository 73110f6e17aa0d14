#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# With --packaging also the tools that make and check the .deb and the screenshots.
# Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-serialport-dev qt6-multimedia-dev
  libjpeg62-turbo-dev libsimpleini-dev libcpp-httplib-dev libboost1.81-dev libqrencode-dev ccache
  libzip-dev                                  # zip archives of disk images
  libhpdf-dev fonts-dejavu-core               # printer output as PDF, with its monospace font
  fonts-liberation xvfb xauth imagemagick poppler-utils python3-pil
  zbar-tools librsvg2-bin                     # draw and read back the QR codes in the tests
  openbox xdotool x11-utils qt6-translations-l10n clang-format
  strace                                      # the idle program is checked for system calls
  chromium chromium-driver python3-selenium   # the control page's tests, in a real browser
)
# cpack's dependency scan needs file; lintian, desktop-file-validate and appstreamcli
# check the package; openbox, xdotool and xprop frame and find the screenshots' windows.
PACKAGING=(file lintian desktop-file-utils appstream openbox xdotool x11-utils)
[ "${1:-}" = "--packaging" ] && PACKAGES+=("${PACKAGING[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
