#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Without a display it runs as a headless service (no widgets): the serial link,
# drives and settings work all the same; messages go to standard error.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target halvex
exec ./build/halvex "$@"
