#!/usr/bin/env bash
# Makes the two .deb files from a finished build and checks them as Debian would: lintian
# with no error and no warning, the desktop entry and the AppStream metainfo as installed,
# the server program's libraries, and the packaged server run as a service user runs it.
#   halvex-server: halvex (headless, halvex ctl, the control page), the user unit, the manual
#   halvex:        the window program, desktop entry, icons, metainfo; depends on the first
# Usage: scripts/package.sh [build-dir]          (after ./test.sh or ./run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --packaging
BUILD_DIR="$(realpath "${1:-build}")"

rm -f "$BUILD_DIR"/halvex_*.deb "$BUILD_DIR"/halvex-server_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
server=$(ls "$BUILD_DIR"/halvex-server_*.deb)
desktop=$(ls "$BUILD_DIR"/halvex_*.deb 2>/dev/null || true) # none with -DHALVEX_GUI=OFF
for deb in $server $desktop; do
  echo "Made $deb"
  dpkg-deb --field "$deb" Depends Recommends Suggests
done

lintian --fail-on error,warning --tag-display-limit 0 $server $desktop

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The server alone, as a board without a desktop has it.
unpacked="$work/server"
dpkg-deb --extract "$server" "$unpacked"

# The server program needs no graphics, widgets or sound.
if readelf -d "$unpacked"/usr/bin/halvex | grep -E 'NEEDED.*libQt6(Gui|Widgets|Multimedia|OpenGL|PrintSupport)'; then
  echo "halvex-server: usr/bin/halvex links a Qt library of the desktop (above)" >&2
  exit 1
fi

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

# What the server package brings onto a bare Debian 12: a few dozen packages, and nothing
# of a desktop's graphics or sound. Needs the package lists (77: there are none).
status=0
python3 scripts/deb-footprint.py "$server" --max-packages 40 \
  --forbid '^(libgl1|libglx|libgl-|libegl|libvulkan|libx11|libxcb|mesa|libllvm|libgstreamer|gstreamer|pulseaudio|libpulse|libavcodec|libqt6gui)' ||
  status=$?
if [ $status -eq 77 ]; then
  echo "deb-footprint: skipped (no package lists; apt-get update makes them)"
elif [ $status -ne 0 ]; then
  exit $status
fi

if [ -n "$desktop" ]; then
  # Both packages, as a desktop has them.
  dpkg-deb --extract "$desktop" "$unpacked"
  desktop-file-validate "$unpacked"/usr/share/applications/halvex.desktop
  # --no-net: the screenshot and home page URLs are not fetched (CI has no network).
  # validate-tree also checks that the metainfo's desktop entry and icon are installed.
  appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
  appstreamcli validate-tree --no-net "$unpacked"
fi
echo "Package checks passed: lintian, the server's libraries, the unit's ExecStart, the packaged server," \
  "what it brings onto a bare system${desktop:+, desktop-file-validate, appstreamcli validate}"
