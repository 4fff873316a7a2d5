#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds xybox and runs every test: the normal build with all front ends, a build without Qt under
# AddressSanitizer/UndefinedBehaviorSanitizer, and a short run of each fuzz target; first, that the
# sources are formatted, and the normal build treats warnings as errors.
# Usage (as root on a fresh Debian 12): bash scripts/test.sh [BUILD-DIR]
#
# BUILD-DIR (or $XYBOX_BUILD_DIR; default: build of this checkout) may lie anywhere; the sanitizer
# and fuzz builds go beside it, into BUILD-DIR-asan and BUILD-DIR-fuzz. A relative folder is taken
# from where the script was started.
set -euo pipefail
# The sample site and the tests hold files with Chinese names: the C locale (a container, `env -i`)
# cannot convert them and CPack's archiver refuses them. C.UTF-8 is part of every glibc.
export LC_ALL=C.UTF-8
build=${1:-${XYBOX_BUILD_DIR:-}}
[ -z "$build" ] || [ "${build#/}" != "$build" ] || build=$(pwd)/$build
cd "$(dirname "$0")/.."
build=${build:-$(pwd)/build}

bash scripts/install-deps.sh

jobs=$(nproc)
# Many tests spend their time waiting (on a server's deadline, a killed step's recovery, a
# window), so one more test than there are processors keeps them busy.
test_jobs=$((jobs + 1))
# Each target fuzzes for 20 s; fuzz.sh runs as many at once as there are processors.
fuzz_seconds=${XYBOX_FUZZ_SECONDS:-20}

echo "== format"
bash scripts/check-format.sh

echo "== build: default (RelWithDebInfo) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXYBOX_WERROR=ON
cmake --build "$build" -j"$jobs"
bash scripts/check-package.sh "$build"

echo "== fuzz: ${fuzz_seconds}s per target"
bash scripts/fuzz.sh "$fuzz_seconds" "$build-fuzz"

echo "== build: no Qt, sanitizers"
cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DXYBOX_GUI=OFF -DXYBOX_BENCH=OFF
cmake --build "$build-asan" -j"$jobs"
echo "== tests: sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$build-asan" --output-on-failure -j"$test_jobs" --timeout 600

echo "== tests: default build"
ctest --test-dir "$build" --output-on-failure -j"$test_jobs" --timeout 600
