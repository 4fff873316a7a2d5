#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Remakes the README's pictures in docs/ from the demo: xybox-server with its sample catalogue,
# a sample game in a demo Wine prefix (scripts/make-demo-prefix.sh) and an empty program folder,
# all under a temporary folder of this run (never the user's own prefix or box folder). The
# real `xybox` runs on an Xvfb display of its own and is clicked through by
# tests/e2e/screenshots.cpp with X test input:
#
#   docs/main-window.png       the main window, just started
#   docs/plugins-page.png      the "插件" page with the sample catalogue
#   docs/install-progress.png  the progress window while the sample plugin downloads
#   docs/manage-update.png     the "管理" page with the plugin marked "可更新至 …"
#
# Usage: bash scripts/screenshots.sh        (needs what scripts/install-deps.sh installs)
#
# It builds xybox, xybox-server, the game's stand-ins and the driver in build/ (or
# $XYBOX_BUILD_DIR). The server runs in test mode so that the driver can slow the download down
# and make the server offer a newer version. The pictures replace those in docs/ only when all
# four were taken. Everything it started is ended when it returns: the server by its pid, the
# box and its X server with the driver (in a PID namespace of its own: run it as root), and Wine
# in the run's own prefix by `wineserver -k`.
set -euo pipefail
# The pictures show Chinese captions and the demo game's files: the same UTF-8 locale whatever the
# caller has (or none). C.UTF-8 is part of every glibc.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
root=$(pwd)

case ${1:-} in
  -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  '') ;;
  *) echo "screenshots.sh: unknown argument $1" >&2; exit 2 ;;
esac

build=${XYBOX_BUILD_DIR:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The game's stand-ins need the Windows cross compiler (install-deps.sh brings it).
command -v x86_64-w64-mingw32-gcc >/dev/null ||
  { echo "screenshots.sh: x86_64-w64-mingw32-gcc is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
targets=(xybox xybox-server xybox_screenshots xybox_standins)
cmake --build "$build" -j"${XYBOX_SCREENSHOT_JOBS:-$(nproc)}" --target "${targets[@]}"
driver=$(find "$build/tests" -name xybox_screenshots -type f -perm -u+x | head -n 1)
[ -n "$driver" ] || { echo "screenshots.sh: the build made no xybox_screenshots" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/xybox-screenshots.XXXXXX")
prefix=$work/prefix
mkdir -p "$work/box" "$work/shots"
server_pid=
ok=0
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -e "$prefix/system.reg" ] && command -v wineserver >/dev/null; then
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  fi
  if [ "$ok" -eq 1 ]; then
    rm -rf "$work"
  else
    echo "screenshots.sh: failed; logs and the last screen are in $work" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/make-demo-prefix.sh --standins "$build/standins" "$prefix" >"$work/prefix.log" 2>&1 ||
  { cat "$work/prefix.log" >&2; exit 1; }

"$build/server/xybox-server" --host 127.0.0.1 --port 0 --test-mode \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
url=
# The server's one stdout line names its address; the wait ends on it (or on the server's end).
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$work/server.out")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "screenshots.sh: the server did not start" >&2; exit 1; }

# The box looks for a running game client among all processes it can see: in a PID namespace of
# its own it sees none but its own, so a game the user is playing (or another program of that
# name) neither stops the install nor gets ended by it; whatever is left in the namespace ends
# with the driver.
unshare --pid --fork --mount-proc \
  "$driver" --server "$url" --prefix "$prefix" --program-dir "$work/box" --out "$work/shots" \
  --work "$work"
mkdir -p docs
for picture in main-window plugins-page install-progress manage-update; do
  [ -s "$work/shots/$picture.png" ] || { echo "screenshots.sh: no $picture.png" >&2; exit 1; }
done
cp "$work/shots/"*.png docs/
ok=1
echo "screenshots.sh: the pictures are in docs/ ($(du -ch docs/*.png | tail -n 1 | cut -f1) in all)"
