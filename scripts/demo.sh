#!/usr/bin/env bash
# Builds xybox and starts the demo.
# Usage (as root on a fresh Debian 12): bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target xybox-cli xybox-server

# The desktop front end is not there yet: show what the terminal front end offers.
build/xybox-cli --help
