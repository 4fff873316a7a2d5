#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang (ASan/UBSan) and runs each for a bounded time.
# Usage: bash scripts/fuzz.sh [SECONDS-PER-TARGET] [FUZZ-BUILD-DIR]
#   FUZZ-BUILD-DIR: where the fuzz build goes (default: build-fuzz of this checkout; a relative
#   folder is taken from where the script was started)
# Every tests/fuzz/*_fuzz.cpp is a target: the box's parsers (linked to xybox_plugins) and the
# server's (server_*_fuzz: request scanner, form, conf and flat JSON readers, linked to
# xybox_server_core only).
set -euo pipefail
# The same UTF-8 locale as the other scripts, whatever the caller has (or none).
export LC_ALL=C.UTF-8
seconds=${1:-30}
build=${2:-}
[ -z "$build" ] || [ "${build#/}" != "$build" ] || build=$(pwd)/$build
cd "$(dirname "$0")/.."
build=${build:-$(pwd)/build-fuzz}

CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DXYBOX_GUI=OFF \
  -DXYBOX_BENCH=OFF -DXYBOX_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers

shopt -s nullglob
# Every target in tests/fuzz must have been built and run: a moved build folder or a target that
# did not build would otherwise fuzz nothing and still pass.
expected=(tests/fuzz/*_fuzz.cpp)
# A fuzzer keeps one processor busy: as many run at once as there are processors, each for the
# whole of its time.
parallel=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

fuzz_one() {
  local fuzzer=$1 name work corpus_seed status=0
  name=$(basename "$fuzzer")
  corpus_seed="tests/fuzz/corpus/${name%_fuzz}"
  work=$logs/$name.corpus
  mkdir "$work"
  [ -d "$corpus_seed" ] && cp -r "$corpus_seed"/. "$work"/
  "$fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$work" \
    >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.status"
}

fuzzers=("$build"/tests/*_fuzz)
running=0
for fuzzer in "${fuzzers[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "-- $(basename "$fuzzer") for ${seconds}s"
  fuzz_one "$fuzzer" &
  running=$((running + 1))
done
wait || true

ran=0
failed=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  echo "-- $name"
  grep -E 'stat::number_of_executed_units|ERROR|SUMMARY|Test unit written' "$logs/$name.log" || true
  status=$(cat "$logs/$name.status" 2>/dev/null || echo "no status")
  if [ "$status" != 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    echo "fuzz target $name failed ($status)" >&2
    failed=1
  fi
  ran=$((ran + 1))
done
[ "$failed" -eq 0 ] || exit 1
if [ "$ran" -ne "${#expected[@]}" ]; then
  echo "fuzz.sh: ran $ran fuzz targets, but tests/fuzz has ${#expected[@]}" >&2
  exit 1
fi
