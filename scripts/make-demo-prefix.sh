#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a Wine prefix that holds a sample game for the demo and the tests:
#
#   D:\Games\World_of_Tanks_CN              version.xml ("v.1.10.0.4 #1234"), a few game files,
#   (or the folder --game-dir names)        res_mods\1.10.0.4, mods\1.10.0.4, and the game's
#                                           stand-ins: WorldOfTanks.exe (the client: a window
#                                           titled "示例游戏客户端") and wgc_api.exe (the launcher)
#   C:\Program Files\WGC                    the game center: wgc.exe and preferences.xml naming
#                                           the game folder
#   the game center's uninstall record      HKCU\Software\Microsoft\Windows\CurrentVersion\
#                                           Uninstall\360 Wargaming Game Center, DisplayIcon, so
#                                           that the box finds the game folder at its first start
#
# With Wine installed (wine, wineboot, wineserver) this is a real prefix: made by `wineboot -i`,
# the record written by Wine's own reg.exe (`wine reg add`), and the game started through it runs
# under Wine. Without Wine (or with --look-alike) it is a look-alike: dosdevices/c: -> ../drive_c,
# dosdevices/d: -> ../drive_d and a hand-written user.reg, enough for everything but running the
# game. The stand-ins come from the build (CMake target xybox_standins, which needs mingw-w64):
# the caller names the folder they were built in; without them the script fails.
#
# Usage: bash scripts/make-demo-prefix.sh [--look-alike] --standins DIR [--game-dir 'X:\path']
#                                         PREFIX
#
#   --standins DIR   folder holding the built WorldOfTanks.exe and wgc_api.exe (the build's
#                    standins folder; $XYBOX_STANDINS_DIR when not given)
#   --game-dir PATH  where the sample game goes (default D:\Games\World_of_Tanks_CN); C: is the
#                    prefix's drive_c, any other letter a drive_<letter> folder beside it
#
# Safe to run again on the same folder (files are rewritten, what the box added stays; a
# look-alike made before Wine was installed becomes a real prefix). It refuses a folder that
# holds a registry it did not write, so a prefix of the user's own is never changed. Every Wine
# process it starts has ended when it returns.
set -euo pipefail
# Wine maps file names through the locale: a game folder or a prefix with a Chinese name needs a
# UTF-8 one, whatever the caller has (or none). C.UTF-8 is part of every glibc.
export LC_ALL=C.UTF-8

look_alike=0
standins=${XYBOX_STANDINS_DIR:-}
game_dir='D:\Games\World_of_Tanks_CN'
prefix=
while [ $# -gt 0 ]; do
  case $1 in
    --look-alike) look_alike=1 ;;
    --standins) standins=${2:?--standins needs a folder}; shift ;;
    --game-dir) game_dir=${2:?--game-dir needs a path}; shift ;;
    -h | --help) sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "make-demo-prefix.sh: unknown option $1" >&2; exit 2 ;;
    *)
      [ -z "$prefix" ] || { echo "usage: $0 [options] PREFIX" >&2; exit 2; }
      prefix=$1
      ;;
  esac
  shift
done
if [ -z "$prefix" ]; then
  echo "usage: $0 [--look-alike] [--standins DIR] [--game-dir 'X:\\path'] PREFIX" >&2
  exit 2
fi
# The stand-ins are taken only from where the build put them: a folder guessed here would be
# another build's, or none, and a prefix whose game cannot start is of no use to anybody.
[ -n "$standins" ] || {
  echo "make-demo-prefix.sh: --standins DIR is needed (the build's standins folder)" >&2
  exit 2
}
for program in WorldOfTanks.exe wgc_api.exe; do
  [ -f "$standins/$program" ] || {
    echo "make-demo-prefix.sh: no $program in $standins (build the xybox_standins target; it needs mingw-w64)" >&2
    exit 1
  }
done
case $game_dir in
  [A-Za-z]:\\*) ;;
  *) echo "make-demo-prefix.sh: --game-dir must be a Windows path such as D:\\Games\\WOT" >&2; exit 2 ;;
esac
if [ -e "$prefix" ] && [ ! -d "$prefix" ]; then
  echo "make-demo-prefix.sh: $prefix is not a folder" >&2
  exit 1
fi
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
marker="$prefix/.xybox-demo-prefix"
if [ ! -e "$marker" ] && { [ -e "$prefix/user.reg" ] || [ -e "$prefix/system.reg" ]; }; then
  echo "make-demo-prefix.sh: $prefix looks like a real Wine prefix; choose another folder" >&2
  exit 1
fi

real=0
if [ "$look_alike" -eq 0 ] && command -v wine >/dev/null && command -v wineboot >/dev/null &&
  command -v wineserver >/dev/null; then
  real=1
fi

touch "$marker"
export WINEPREFIX=$prefix
# No debug chatter, no offer to download Mono or Gecko (the demo needs neither), and no menu
# entries or file associations written into the user's desktop.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}

if [ "$real" -eq 1 ]; then
  # Whatever happens below, no Wine process of this prefix outlives the script.
  trap 'wineserver -k 2>/dev/null || true' EXIT
  if [ ! -e "$prefix/system.reg" ]; then
    # A look-alike's hand-written registry would be taken for Wine's own; Wine writes a new one.
    rm -f "$prefix/user.reg"
    echo "make-demo-prefix.sh: wineboot -i in $prefix (the first time takes a while)"
    # No window is needed to make a prefix: keep wineboot off the user's display.
    env -u DISPLAY -u WAYLAND_DISPLAY wineboot -i >"$prefix/.xybox-wineboot.log" 2>&1 || {
      cat "$prefix/.xybox-wineboot.log" >&2
      echo "make-demo-prefix.sh: wineboot failed" >&2
      exit 1
    }
    # wineboot returns while the services it started still set the prefix up; a program started
    # now would race them (and may see a half-written registry). Let them all end first.
    wineserver -w
  fi
else
  mkdir -p "$prefix/dosdevices" "$prefix/drive_c"
  ln -sfn ../drive_c "$prefix/dosdevices/c:"
fi

# Host folder of a program path of this prefix; makes the drive (drive_<x> and its link) when
# it is not C:.
host_path() {
  local path=$1 letter rest drive
  letter=$(printf '%s' "${path:0:1}" | tr 'A-Z' 'a-z')
  rest=${path:3}
  if [ "$letter" = c ]; then
    drive="$prefix/drive_c"
  else
    drive="$prefix/drive_$letter"
    mkdir -p "$drive" "$prefix/dosdevices"
    ln -sfn "../drive_$letter" "$prefix/dosdevices/$letter:"
  fi
  printf '%s/%s' "$drive" "${rest//\\//}"
}
[ "$real" -eq 0 ] && host_path 'D:\' >/dev/null  # the look-alike always has its D: drive

# The sample game. Its data files are stand-ins too: the box reads version.xml and the layout.
game=$(host_path "$game_dir")
mkdir -p "$game/res_mods/1.10.0.4" "$game/mods/1.10.0.4" "$game/res/packages"
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<version.xml>\r\n\t<appname>WOT</appname>\r\n\t<version> v.1.10.0.4 #1234</version>\r\n</version.xml>\r\n' \
  >"$game/version.xml"
printf '<root>\r\n\t<Paths>\r\n\t\t<Path>./res_mods/1.10.0.4</Path>\r\n\t\t<Path>./res/packages</Path>\r\n\t</Paths>\r\n</root>\r\n' \
  >"$game/paths.xml"
printf 'demo package\n' >"$game/res/packages/gui.pkg"
rm -f "$game/WoTLauncher.exe"  # an older demo's placeholder
for program in WorldOfTanks.exe wgc_api.exe; do
  cp -f "$standins/$program" "$game/$program"
done

# The game center and the record through which the box finds the game.
center="$prefix/drive_c/Program Files/WGC"
mkdir -p "$center"
printf 'demo game center (not a real program)\n' >"$center/wgc.exe"
xml_game_dir=$(printf '%s' "$game_dir" | sed 's/&/\&amp;/g; s/</\&lt;/g')
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<protocol name="wgc">\r\n\t<application>\r\n\t\t<working_dir>%s</working_dir>\r\n\t</application>\r\n</protocol>\r\n' \
  "$xml_game_dir" >"$center/preferences.xml"

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\360 Wargaming Game Center'
# One value through Wine's own reg.exe. Run from the prefix's C: drive, so that the caller's working
# folder (which Wine may not reach) plays no part. A failure shows what reg.exe said, and is tried
# once more with a fresh Wine server: a server still ending from the last command can refuse it.
reg_add() {
  local log="$prefix/.xybox-reg.log" attempt
  for attempt in 1 2; do
    if (cd "$prefix/drive_c" && wine reg add "$key" /v "$1" /t REG_SZ /d "$2" /f) >"$log" 2>&1; then
      return 0
    fi
    echo "make-demo-prefix.sh: reg add $1 failed (attempt $attempt):" >&2
    cat "$log" >&2
    wineserver -k 2>/dev/null || true
    wineserver -w
  done
  echo "make-demo-prefix.sh: could not write the game center's record (wineboot said:)" >&2
  cat "$prefix/.xybox-wineboot.log" >&2 2>/dev/null || true
  exit 1
}
if [ "$real" -eq 1 ]; then
  # As the game center's installer writes it: a quoted path with an icon index.
  reg_add DisplayIcon '"C:\Program Files\WGC\wgc.exe",0'
  reg_add DisplayName '360 Wargaming Game Center'
  reg_add InstallLocation 'C:\Program Files\WGC'
  # The registry reaches user.reg when the Wine server ends; wait for that.
  wineserver -w
  trap - EXIT
  grep -q 'Uninstall\\\\360 Wargaming Game Center' "$prefix/user.reg" || {
    echo "make-demo-prefix.sh: the game center's record did not reach $prefix/user.reg" >&2
    exit 1
  }
else
  cat >"$prefix/user.reg" <<'EOF'
WINE REGISTRY Version 2
;; All keys relative to \\User\\S-1-5-21-0-0-0-1000

#arch=win64

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\360 Wargaming Game Center] 1700000000
#time=1da0c0c0c0c0c0c
"DisplayIcon"="\"C:\\Program Files\\WGC\\wgc.exe\",0"
"DisplayName"="360 Wargaming Game Center"
"InstallLocation"="C:\\Program Files\\WGC"

EOF
fi

kind=$([ "$real" -eq 1 ] && echo "Wine prefix" || echo "look-alike prefix (no Wine)")
echo "demo $kind ready: $prefix (game folder $game_dir)"
