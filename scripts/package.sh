#!/usr/bin/env bash
# Makes the .deb from a finished build and checks it as Debian would: lintian with no
# error and no warning, the desktop entry and the AppStream metainfo as installed, and the
# packaged program run as a service user runs it.
# Usage: scripts/package.sh [build-dir]          (after ./test.sh or ./run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --packaging
BUILD_DIR="$(realpath "${1:-build}")"

rm -f "$BUILD_DIR"/halvex_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/halvex_*.deb)
echo "Made $deb"
dpkg-deb --field "$deb" Depends Recommends Suggests

lintian --fail-on error,warning --tag-display-limit 0 "$deb"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb --extract "$deb" "$unpacked"
desktop-file-validate "$unpacked"/usr/share/applications/halvex.desktop

# The user unit starts the program that the package installs, and systemd takes it.
unit="$unpacked"/usr/lib/systemd/user/halvex.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
if [ ! -x "$unpacked$exec_start" ]; then
  echo "halvex.service: ExecStart=$exec_start is not a program of the package" >&2
  exit 1
fi
if command -v systemd-analyze >/dev/null; then
  # verify looks for the program on the real system: point it at the unpacked one.
  checked=$(mktemp -d)
  sed "s|^ExecStart=$exec_start|ExecStart=$unpacked$exec_start|" "$unit" >"$checked"/halvex.service
  # A user manager needs a runtime folder, which CI may lack: the temporary one serves.
  XDG_RUNTIME_DIR="$checked" SYSTEMD_LOG_LEVEL=warning \
    systemd-analyze --user verify --man=no "$checked"/halvex.service
  rm -rf "$checked"
fi
# The packaged program itself: a CoCo served, halvex ctl obeyed, the settings kept.
python3 scripts/deb-smoke.py "$unpacked"
# --no-net: the screenshot and home page URLs are not fetched (CI has no network).
# validate-tree also checks that the metainfo's desktop entry and icon are installed.
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
appstreamcli validate-tree --no-net "$unpacked"
echo "Package checks passed: lintian, desktop-file-validate, appstreamcli validate, the unit's ExecStart, the packaged program"
