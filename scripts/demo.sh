#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the box and starts the demo: xybox-server with its sample content on 127.0.0.1, a sample
# game in a demo Wine prefix, and the desktop box pointed at both.
#
# Usage (as root on a fresh Debian 12):   bash scripts/demo.sh [--fresh]
#
#   --fresh   start from a new demo prefix and program folder (forgets plugins installed before)
#
# Everything the demo writes lives under build/demo/ of this checkout:
#   build/demo/prefix   the demo Wine prefix (WINEPREFIX of the box; the real ~/.wine is never
#                       used), made by wineboot: the game folder D:\Games\World_of_Tanks_CN with
#                       the game's stand-ins, and the game center's record (written by reg.exe)
#                       through which the box finds it at its first start
#   build/demo/box      the box's program folder (config.ini, downloaded archives, error log)
#   build/demo/server.log, build/demo/xybox.log
#
# "启动游戏" starts the stand-in client through its launcher under Wine: a window titled
# "示例游戏客户端" opens, the button turns to "结束游戏" within about a second, and a second click
# ends it. (Without Wine the prefix is a look-alike in which the game cannot run.)
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the box opens as a window; the demo ends when you
# close it. Without one the box runs on a virtual X server (xvfb-run) where nobody can see it
# (the demo names it, for a screenshot): the demo keeps the box and server running until Ctrl-C,
# so that the server can be tried with xybox-cli meanwhile (the command is printed).
# XYBOX_DEMO_SECONDS=N ends a demo after N seconds (for unattended runs). The server, and every
# Wine process of the demo prefix, is stopped whenever the demo ends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fresh=0
for arg in "$@"; do
  case $arg in
    --fresh) fresh=1 ;;
    -h | --help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
build=${XYBOX_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The game's stand-ins need the Windows cross compiler (install-deps.sh brings it).
command -v x86_64-w64-mingw32-gcc >/dev/null ||
  { echo "demo.sh: x86_64-w64-mingw32-gcc is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
targets=(xybox xybox-server xybox-cli xybox_standins)
cmake --build "$build" -j"${XYBOX_DEMO_JOBS:-$(nproc)}" --target "${targets[@]}"

demo=$build/demo
if [ "$fresh" -eq 1 ] && [ -e "$demo/prefix/system.reg" ] && command -v wineserver >/dev/null; then
  WINEPREFIX=$demo/prefix wineserver -k 2>/dev/null || true
fi
[ "$fresh" -eq 1 ] && rm -rf "$demo"
mkdir -p "$demo/box"
bash scripts/make-demo-prefix.sh --standins "$build/standins" "$demo/prefix"
export WINEPREFIX=$demo/prefix
# The game the box starts runs under Wine: quiet, and without offers to download Mono or Gecko.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The server on a free loopback port; its one stdout line names the address.
server_pid=
box_pid=
cleanup() {
  # The box runs in a session of its own (with its virtual X server, when it has one).
  [ -n "$box_pid" ] && kill -- "-$box_pid" 2>/dev/null || true
  # The game the box started, and anything else Wine runs in the demo prefix.
  if [ -e "$WINEPREFIX/system.reg" ] && command -v wineserver >/dev/null; then
    wineserver -k 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "demo: server stopped"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/server/xybox-server" --host 127.0.0.1 --port 0 >"$demo/server.out" 2>"$demo/server.log" &
server_pid=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$demo/server.out" 2>/dev/null)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "demo: the server did not start" >&2; exit 1; }
echo "demo: xybox-server serves the sample site at $url"

box=("$build/src/gui/xybox" --server "$url" --program-dir "$demo/box")
echo "demo: the box's prefix is $WINEPREFIX, its program folder $demo/box"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: starting the box; close its window to end the demo"
  if [ -n "${XYBOX_DEMO_SECONDS:-}" ]; then
    setsid "${box[@]}" >"$demo/xybox.log" 2>&1 &
    box_pid=$!
    sleep "$XYBOX_DEMO_SECONDS"
  else
    "${box[@]}" 2>"$demo/xybox.log"
  fi
else
  # A free display number, named so that the screen can be looked at from outside.
  display=99
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
  done
  echo "demo: no display found: the box runs on a virtual X server (xvfb-run) on :$display, where"
  echo "      it cannot be seen; a screenshot of it:"
  echo "        XAUTHORITY=$demo/Xauthority import -display :$display -window root shot.png"
  echo "demo: try the same server and game meanwhile with:"
  echo "        WINEPREFIX=$WINEPREFIX $build/xybox-cli --server $url --program-dir $demo/box game-folder"
  echo "demo: press Ctrl-C to end${XYBOX_DEMO_SECONDS:+ (ends by itself after $XYBOX_DEMO_SECONDS s)}"
  setsid xvfb-run -n "$display" -f "$demo/Xauthority" -s "-screen 0 1280x800x24 -nolisten tcp" \
    "${box[@]}" >"$demo/xybox.log" 2>&1 &
  box_pid=$!
  if [ -n "${XYBOX_DEMO_SECONDS:-}" ]; then
    sleep "$XYBOX_DEMO_SECONDS"
  else
    wait "$box_pid" || true
  fi
fi
