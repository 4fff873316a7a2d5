#!/usr/bin/env bash
# Builds a small Wine-style prefix that holds a sample game for the demo and the end-to-end test:
#
#   PREFIX/dosdevices/c: -> ../drive_c      PREFIX/dosdevices/d: -> ../drive_d
#   D:\Games\World_of_Tanks_CN              version.xml ("v.1.10.0.4 #1234"), a few game files,
#                                           res_mods\1.10.0.4, mods\1.10.0.4
#   C:\Program Files\WGC                    the game center: wgc.exe and preferences.xml naming
#                                           the game folder
#   PREFIX/user.reg                         the game center's uninstall record, so that the box
#                                           finds the game folder by itself at its first start
#
# Usage: bash scripts/make-demo-prefix.sh PREFIX
#
# Safe to run again on the same folder (files are rewritten, what the box added stays). It refuses
# a folder that holds a registry it did not write, so a real Wine prefix is never changed.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
prefix=$1
marker="$prefix/.xybox-demo-prefix"

if [ -e "$prefix" ] && [ ! -d "$prefix" ]; then
  echo "make-demo-prefix.sh: $prefix is not a folder" >&2
  exit 1
fi
if [ ! -e "$marker" ] && { [ -e "$prefix/user.reg" ] || [ -e "$prefix/system.reg" ]; }; then
  echo "make-demo-prefix.sh: $prefix looks like a real Wine prefix; choose another folder" >&2
  exit 1
fi

mkdir -p "$prefix/dosdevices" "$prefix/drive_c" "$prefix/drive_d"
touch "$marker"
ln -sfn ../drive_c "$prefix/dosdevices/c:"
ln -sfn ../drive_d "$prefix/dosdevices/d:"

# The sample game. Its files are stand-ins: the box reads version.xml and the folder layout only.
game="$prefix/drive_d/Games/World_of_Tanks_CN"
mkdir -p "$game/res_mods/1.10.0.4" "$game/mods/1.10.0.4" "$game/res/packages"
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<version.xml>\r\n\t<appname>WOT</appname>\r\n\t<version> v.1.10.0.4 #1234</version>\r\n</version.xml>\r\n' \
  >"$game/version.xml"
printf '<root>\r\n\t<Paths>\r\n\t\t<Path>./res_mods/1.10.0.4</Path>\r\n\t\t<Path>./res/packages</Path>\r\n\t</Paths>\r\n</root>\r\n' \
  >"$game/paths.xml"
printf 'demo game client (not a real program)\n' >"$game/WorldOfTanks.exe"
printf 'demo launcher (not a real program)\n' >"$game/WoTLauncher.exe"
printf 'demo package\n' >"$game/res/packages/gui.pkg"

# The game center and the record through which the box finds the game.
center="$prefix/drive_c/Program Files/WGC"
mkdir -p "$center"
printf 'demo game center (not a real program)\n' >"$center/wgc.exe"
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<protocol name="wgc">\r\n\t<application>\r\n\t\t<working_dir>D:\\Games\\World_of_Tanks_CN</working_dir>\r\n\t</application>\r\n</protocol>\r\n' \
  >"$center/preferences.xml"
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

echo "demo prefix ready: $prefix (game folder D:\\Games\\World_of_Tanks_CN)"
