#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Without a display it runs headless (offscreen): the serial link, drives and
# settings work all the same; boxes that would wait for the operator are printed.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target halvex
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: running headless (offscreen). Stop it with Ctrl+C; settings are saved."
  export QT_QPA_PLATFORM=offscreen
fi
exec ./build/halvex "$@"
