#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Without a display the program runs headless (offscreen) by itself: the serial link,
# drives and settings work all the same; boxes that would wait for the operator are printed.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target halvex
exec ./build/halvex "$@"
