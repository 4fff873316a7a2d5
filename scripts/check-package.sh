#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from a finished build and checks it the way Debian and a user would
# meet it: lintian reports no error and no warning; the desktop entry and the AppStream metainfo
# it ships pass their validators; it holds what it should (and nothing of the tests); its
# dependencies were computed, a Chinese font is required and Wine recommended; no path of the
# build tree is left in its programs; the man page and the bash completion of xybox-cli name
# every command and option its --help lists (scripts/check-cli-docs.sh); and it installs with dpkg into a scratch root, after which
# each installed program answers --version. (scripts/clean-install-test.sh then installs it with
# apt on a minimal Debian 12.)
#
# Usage: bash scripts/check-package.sh [BUILD-DIR]     (default: build of this checkout; a
#                                                       relative folder is taken from where the
#                                                       script was started)
#
# The package is left as BUILD-DIR/package/xybox_<version>_amd64.deb. Install it on a machine
# with `apt install ./BUILD-DIR/package/xybox_<version>_amd64.deb` (apt brings its dependencies).
set -euo pipefail
# The package holds files with Chinese names (the sample site's): in the C locale (a container,
# `env -i`) CPack's archiver cannot convert them and fails with "Can't lstat". C.UTF-8 is part of
# every glibc.
export LC_ALL=C.UTF-8
build=$(cd "${1:-$(dirname "$0")/../build}" && pwd) || {
  echo "check-package.sh: no build folder ${1:-build}" >&2
  exit 1
}
cd "$(dirname "$0")/.."

fail() {
  echo "check-package.sh: $*" >&2
  exit 1
}

[ -x "$build/src/gui/xybox" ] || fail "$build has no xybox (build the default configuration first)"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] ||
  fail "$build installs into $prefix; a Debian package installs into /usr (-DCMAKE_INSTALL_PREFIX=/usr)"

echo "== package: every source file names its licence"
bash scripts/add-spdx.sh --check

echo "== package: cpack -G DEB"
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >"$build/cpack.log" 2>&1) || {
  cat "$build/cpack.log" >&2
  fail "cpack failed"
}
shopt -s nullglob
debs=("$build/package"/xybox_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one xybox_<version>_amd64.deb in $build/package"
deb=${debs[0]}
echo "package: $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== package: contents"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|/$||' >"$work/list"
for entry in \
  ./usr/bin/xybox ./usr/bin/xybox-cli ./usr/bin/xybox-server \
  ./usr/share/applications/xybox.desktop \
  ./usr/share/icons/hicolor/scalable/apps/xybox.svg \
  ./usr/share/icons/hicolor/48x48/apps/xybox.png \
  ./usr/share/icons/hicolor/64x64/apps/xybox.png \
  ./usr/share/icons/hicolor/128x128/apps/xybox.png \
  ./usr/share/icons/hicolor/256x256/apps/xybox.png \
  ./usr/share/metainfo/org.xybox.xybox.metainfo.xml \
  ./usr/share/man/man1/xybox.1.gz ./usr/share/man/man1/xybox-cli.1.gz \
  ./usr/share/man/man1/xybox-server.1.gz \
  ./usr/share/doc/xybox/copyright ./usr/share/doc/xybox/changelog.gz \
  ./usr/lib/systemd/user/xybox-server.service \
  ./usr/share/bash-completion/completions/xybox-cli \
  ./usr/share/xybox/server-sample/site.conf; do
  grep -qxF "$entry" "$work/list" || fail "the package lacks $entry"
done
if grep -E '(^\./usr/local/|\.exe$|_test$|/tests?/)' "$work/list"; then
  fail "the package holds files that are not the box's (listed above)"
fi

echo "== package: control fields"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
for lib in libc6 libcurl4 libarchive13 libqt6widgets6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends does not name $lib (shlibdeps not run?)"
done
grep -qw wine <<<"$recommends" || fail "wine is not recommended"
grep -qF "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei" <<<"$depends" ||
  fail "Depends names no Chinese font"

echo "== package: lintian"
# Errors and warnings fail; the informational tags are shown for the record.
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reports errors or warnings (above)"

echo "== package: the files it ships pass their validators"
dpkg-deb -x "$deb" "$work/files"
appstreamcli validate --no-net --pedantic \
  "$work/files/usr/share/metainfo/org.xybox.xybox.metainfo.xml"
desktop-file-validate "$work/files/usr/share/applications/xybox.desktop"

echo "== package: no path of the build tree in the programs"
# A program that names its build tree would look there once installed (a clone in /tmp is
# gone, and anybody may create the path then).
source_dir=$(pwd)
for program in xybox xybox-cli xybox-server; do
  if strings -a "$work/files/usr/bin/$program" | grep -F -e "$source_dir" -e "$build"; then
    fail "$program names the build tree (above)"
  fi
done

echo "== package: dpkg -i into a scratch root"
# A dpkg database of its own under the scratch root, starting from this machine's list of
# installed packages: dependencies are checked as on this machine, nothing here is changed.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
force=()
[ "$(id -u)" -eq 0 ] || force=(--force-not-root)
dpkg --root="$root" "${force[@]}" --log="$work/dpkg.log" -i "$deb" >"$work/dpkg.out" 2>&1 || {
  cat "$work/dpkg.out" >&2
  fail "dpkg -i into the scratch root failed"
}
status=$(dpkg --root="$root" -s xybox | sed -n 's/^Status: //p')
[ "$status" = "install ok installed" ] || fail "after dpkg -i the package is '$status'"
for program in xybox xybox-cli xybox-server; do
  [ -x "$root/usr/bin/$program" ] || fail "$program was not installed"
done
version=$(dpkg-deb -f "$deb" Version)
for program in xybox xybox-cli xybox-server; do
  # The desktop box answers without a display: --version opens no window.
  answer=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/$program" --version 2>&1) ||
    fail "the installed $program --version failed: $answer"
  [ "$answer" = "$program $version" ] || fail "$program --version said '$answer', not '$program $version'"
done
echo "== package: the man page and the completion of xybox-cli follow its --help"
# The installed program, man page and completion, as a user meets them.
bash scripts/check-cli-docs.sh "$root/usr/bin/xybox-cli" "$root/usr/share/man/man1/xybox-cli.1.gz" \
  "$root/usr/share/bash-completion/completions/xybox-cli" || fail "xybox-cli's documentation lags behind it"
echo "package checked: $(basename "$deb") builds, validates and installs"
