#!/usr/bin/env bash
# Makes the .deb from a finished build and checks it as Debian would: lintian with no
# error and no warning, the desktop entry and the AppStream metainfo as installed.
# Usage: scripts/package.sh [build-dir]          (after ./test.sh or ./run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --packaging
BUILD_DIR="$(realpath "${1:-build}")"

rm -f "$BUILD_DIR"/halvex_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/halvex_*.deb)
echo "Made $deb"
dpkg-deb --field "$deb" Depends Recommends

lintian --fail-on error,warning --tag-display-limit 0 "$deb"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/halvex.desktop
# --no-net: the screenshot and home page URLs are not fetched (CI has no network).
# validate-tree also checks that the metainfo's desktop entry and icon are installed.
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
appstreamcli validate-tree --no-net "$unpacked"
echo "Package checks passed: lintian, desktop-file-validate, appstreamcli validate"
