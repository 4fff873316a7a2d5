#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The package as a new user meets it, on a clean minimal Debian 12: a debootstrap
# --variant=minbase bookworm system (made once and kept in BUILD-DIR/clean-system/, unpacked fresh
# for every run), `apt-get install ./xybox_<version>_amd64.deb` with nothing but the package's
# declared dependencies (no recommends), then:
#   - each program answers --version with the package's version;
#   - the installed server serves the installed sample site, not a site.conf planted where the
#     build tree's sample lies (nor under /tmp);
#   - the programs run as root change nothing under /usr;
#   - the server started as the package's systemd user unit starts it (127.0.0.1:8930, member
#     accounts in the state directory) answers, and xybox-cli, with its built-in server address,
#     installs two sample plugins through it into a game folder (one with a Chinese file name);
#   - the desktop box starts under xvfb-run and draws its Chinese title caption with real glyphs,
#     measured by its pixels (four distinct characters, not four equal boxes).
#
# Usage (as root, after scripts/check-package.sh made the package):
#     bash scripts/clean-install-test.sh [BUILD-DIR]        (default: build of this checkout; a
#                                                          relative folder is taken from where
#                                                          the script was started)
# Needs debootstrap (scripts/install-deps.sh) and Debian's mirror; downloaded packages are kept
# in BUILD-DIR/clean-system/apt-archives so that a second run fetches nothing again.
#     bash scripts/clean-install-test.sh --system-only [BUILD-DIR]
# only makes the clean system (mostly a download), so that CI can do it while it compiles.
#
# Inside, every program runs with an empty environment but PATH and HOME (and WINEPREFIX for the
# box), as on a minimal system where no locale was ever set: the programs must cope with the C
# locale themselves.
set -euo pipefail
# Here the sample's Chinese file names and captions pass through this script's own tools.
export LC_ALL=C.UTF-8
system_only=
if [ "${1:-}" = --system-only ]; then
  system_only=1
  shift
fi
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd) || {
  echo "clean-install-test.sh: no build folder ${1:-build}" >&2
  exit 1
}
cd "$(dirname "$0")/.."
source_dir=$(pwd)
mirror=${XYBOX_DEBIAN_MIRROR:-http://deb.debian.org/debian}

fail() {
  echo "clean-install-test.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/install-deps.sh)"
state=$build/clean-system
base=$state/bookworm-minbase.tar
root=$state/root
mkdir -p "$state/apt-archives/partial"

if [ ! -s "$base" ]; then
  echo "== clean system: debootstrap --variant=minbase bookworm (once; kept as $base)"
  rm -rf "$state/make"
  debootstrap --variant=minbase bookworm "$state/make" "$mirror" >"$state/debootstrap.log" 2>&1 || {
    tail -20 "$state/debootstrap.log" >&2
    fail "debootstrap failed"
  }
  tar -C "$state/make" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$state/make"
fi

[ -z "$system_only" ] || exit 0

shopt -s nullglob
debs=("$build/package"/xybox_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || fail "no package in $build/package (run scripts/check-package.sh first)"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
started=$(date +%s)

# Nothing may be removed while anything is mounted below the root: that would reach the host.
mounted_below() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 {found = 1} END {exit !found}' /proc/mounts
}
unmount_root() {
  local point
  # Deepest first; the root itself is no mount point, so umount -R cannot take it whole.
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts | sort -r |
    while read -r point; do
      umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    done
  ! mounted_below "$root"
}
cleanup() {
  # The processes started inside: whatever still runs with the root as its root.
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  unmount_root || echo "clean-install-test.sh: $root is still mounted; left in place" >&2
}
trap cleanup EXIT

echo "== clean system: a fresh minimal Debian 12 in $root"
unmount_root || fail "$root is still mounted"
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount --bind "$state/apt-archives" "$root/var/cache/apt/archives"
cp "$deb" "$root/tmp/"
# Where the build tree's sample was: a site planted there must not be served.
planted=$root$source_dir/server/sample
mkdir -p "$planted" "$root/tmp/share/xybox/server-sample"
for dir in "$planted" "$root/tmp/share/xybox/server-sample"; do
  printf 'site_url=http://planted.invalid/\nmod_version=PLANTED\n' >"$dir/site.conf"
done
chmod -R a+rwX "$root/tmp/share"

in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@"
}

echo "== clean system: apt-get install ./$(basename "$deb")"
in_root apt-get update -qq >"$state/apt.log" 2>&1 || { cat "$state/apt.log" >&2; fail "apt-get update failed"; }
in_root apt-get install -y -q --no-install-recommends "./tmp/$(basename "$deb")" \
  >>"$state/apt.log" 2>&1 </dev/null || {
  tail -30 "$state/apt.log" >&2
  fail "apt-get install of the package failed"
}
in_root dpkg-query -W -f='${Status}\n' xybox | grep -qx "install ok installed" ||
  fail "xybox is not installed"
echo "installed with: $(in_root dpkg-query -W -f='${Depends}' xybox)"

echo "== clean system: the programs"
# Run as root: nothing under /usr may change from here on.
touch "$root/tmp/usr-marker"
for program in xybox xybox-cli xybox-server; do
  answer=$(in_root "/usr/bin/$program" --version 2>&1) || fail "$program --version failed: $answer"
  [ "$answer" = "$program $version" ] || fail "$program --version said '$answer'"
  echo "$answer"
done

# A game in a Wine-style prefix, as the box finds it through $WINEPREFIX.
prefix=/root/prefix
mkdir -p "$root$prefix/dosdevices" "$root$prefix/drive_c/Games/WOT/res_mods" "$root$prefix/drive_c/Games/WOT/mods"
ln -s ../drive_c "$root$prefix/dosdevices/c:"
printf '<?xml version="1.0"?>\n<version.xml>\n\t<version> v.1.10.0.4 #1234</version>\n</version.xml>\n' \
  >"$root$prefix/drive_c/Games/WOT/version.xml"
# The box looks at every process for the game's client: in a PID namespace of its own it sees
# only this system's processes, not a client some other test on the machine runs.
box() {
  unshare --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root WINEPREFIX=$prefix "$@"
}

echo "== clean system: the server as its systemd user unit starts it"
unit=$root/usr/lib/systemd/user/xybox-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "the user unit has no ExecStart"
# systemd makes StateDirectory= under $XDG_STATE_HOME (~/.local/state) and names it in
# $STATE_DIRECTORY; the command line is expanded the same way here.
state_dir=/root/.local/state/$(sed -n 's/^StateDirectory=//p' "$unit")
mkdir -p "$root$state_dir"
chmod 700 "$root$state_dir"
command_line=${exec_start//\$\{STATE_DIRECTORY\}/$state_dir}
# shellcheck disable=SC2086 # the unit's command line is split into words as systemd does
box $command_line >"$state/server.out" 2>"$state/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on http://127.0.0.1:8930$' "$state/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$state/server.log" >&2; fail "the unit's server ended"; }
  sleep 0.1
done
grep -q '^listening on ' "$state/server.out" || fail "the unit's server did not start"
config=$(box /usr/bin/xybox-cli config 2>&1) || fail "xybox-cli config failed: $config"
grep -qx 'mod_version=2024.06.01' <<<"$config" || fail "not the installed sample site: $config"
if grep -q PLANTED <<<"$config"; then fail "a planted site.conf was served"; fi
box /usr/bin/xybox-cli game-folder 'C:\Games\WOT' >/dev/null || fail "xybox-cli game-folder failed"
installed=$(box /usr/bin/xybox-cli install "http://127.0.0.1:8930/plugin/view.php?aid=101" \
  "http://127.0.0.1:8930/plugin/download.php?aid=101" 2>&1) || fail "the plugin install failed: $installed"
grep -qx 'information: 安装完毕！' <<<"$installed" || fail "the install did not finish: $installed"
[ -f "$root$prefix/drive_c/Games/WOT/res_mods/1.0/gui/flash/crosshair_panel.xml" ] ||
  fail "the plugin's files are not in the game folder"
# A plugin with a file of a Chinese name, served and unpacked where no locale is set.
installed=$(box /usr/bin/xybox-cli install "http://127.0.0.1:8930/plugin/view.php?aid=102" \
  "http://127.0.0.1:8930/plugin/download.php?aid=102" 2>&1) || fail "the plugin install failed: $installed"
grep -qx 'information: 安装完毕！' <<<"$installed" || fail "the install did not finish: $installed"
[ -f "$root$prefix/drive_c/Games/WOT/mods/configs/damage_panel/说明.txt" ] ||
  fail "the plugin's file with a Chinese name is not in the game folder"
[ -f "$root$state_dir/members.sqlite" ] || fail "no member database in $state_dir"
echo "the unit's server serves the sample site; two plugins were installed through it"

usr_unchanged() {
  # Qt WebEngine's zygote process (not the box) makes an empty owner-only folder "locales" beside
  # QtWebEngineProcess when it runs as root, once; that one folder is let through, empty.
  local webengine=/usr/lib/qt6/libexec
  changed=$(find "$root/usr" -newer "$root/tmp/usr-marker" -print | sed "s|^$root||" |
    grep -vxF -e "$webengine" -e "$webengine/locales" || true)
  [ -z "$changed" ] || fail "run as root, the programs changed under /usr: $changed"
  if [ -e "$root$webengine/locales" ] && [ -n "$(ls -A "$root$webengine/locales")" ]; then
    fail "something wrote into $webengine/locales"
  fi
}
usr_unchanged

echo "== clean system: the desktop box draws readable Chinese"
# Tools of the test itself, installed after the package's own checks.
in_root apt-get install -y -q --no-install-recommends xvfb xauth x11-utils x11-apps python3-minimal \
  >>"$state/apt.log" 2>&1 </dev/null || { tail -20 "$state/apt.log" >&2; fail "the test's tools did not install"; }
touch "$root/tmp/usr-marker"
cp scripts/caption-pixels.py "$root/tmp/"
cat >"$root/tmp/gui-check.sh" <<'EOF'
#!/bin/bash
# Inside the virtual X server: the box's main window, then its title caption's pixels.
/usr/bin/xybox >/tmp/xybox.log 2>&1 &
box=$!
for _ in $(seq 900); do
  kill -0 "$box" 2>/dev/null || { echo "the box ended:"; cat /tmp/xybox.log; exit 1; }
  # The box runs in the C locale, as on a system where none was set; xwininfo needs a UTF-8 one
  # to print the window's Chinese title at all.
  window=$(LC_ALL=C.UTF-8 xwininfo -root -tree | grep -F '"星垣盒子"' | grep -F '1059x680' |
    awk '{print $1}' | head -1)
  if [ -n "$window" ] && xwd -silent -id "$window" >/tmp/main.xwd 2>/dev/null &&
    python3 /tmp/caption-pixels.py /tmp/main.xwd 40 14 80 24 4 >/tmp/pixels.out 2>&1; then
    cat /tmp/pixels.out
    kill "$box"
    exit 0
  fi
  sleep 0.2
done
echo "no readable caption within three minutes:"; cat /tmp/pixels.out /tmp/xybox.log 2>/dev/null
echo "the windows on the display:"; LC_ALL=C.UTF-8 xwininfo -root -tree | grep -v 'has no name' | head -30
kill "$box"
exit 1
EOF
# xvfb-run waits for a signal from its X server, which the first process of a PID namespace
# would not get: bash stays first (a second command keeps it from handing its place over).
# The chroot shares this machine's network, and with it the abstract X sockets: a display number
# that no X server of the machine uses, or the box would show on another one.
display=99
while [ -e "/tmp/.X$display-lock" ] || grep -q "@/tmp/.X11-unix/X$display\b" /proc/net/unix; do
  display=$((display + 1))
done
box bash -c "xvfb-run -n $display -s '-screen 0 1280x800x24 -nolisten tcp' bash /tmp/gui-check.sh; exit \$?" ||
  fail "the desktop box did not show its caption readably (above)"

usr_unchanged
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true

echo "clean-install test passed in $(($(date +%s) - started)) s"
