#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian 12 package that building, running and testing xybox needs.
# Safe to run again: apt-get skips what is already there. Needs root.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # the formatting check (scripts/check-format.sh)
  clang-format
  # core libraries
  libcurl4-openssl-dev libarchive-dev libpugixml-dev
  # the unpacker's second decoder: Deflate64 zips and RAR4 archives Debian's libarchive cannot read
  libunarr-dev
  # the Wine-prefix managers' game records (Lutris' games/*.yml, Bottles' bottle.yml) are YAML
  libyaml-cpp-dev
  # reference server
  libcpp-httplib-dev libsqlite3-dev libssl-dev
  # desktop front end
  qt6-base-dev qt6-webengine-dev libgl-dev
  # Qt's own Chinese translations: the standard dialogs (the folder picker) speak Chinese
  qt6-translations-l10n
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the install benchmark compares with bsdtar; a decimal-comma locale for the number test
  libarchive-tools locales-all
  # the unpacker's tests make Deflate64 and encrypted archives with 7z, and decode libarchive's
  # uuencoded RAR4 test archives (from its source package) with uudecode
  p7zip-full sharutils
  # TLS tests: a certificate authority and a TLS server made on the spot (openssl s_server)
  openssl
  # GUI tests and demo under a virtual X server; the end-to-end test clicks through the X test
  # extension
  xvfb xauth xdg-utils fonts-wqy-microhei libx11-dev libxcb1-dev libxtst-dev
  # the game under Wine in the demo and the real-Wine test (wine gives wine, wineboot and
  # wineserver; wine64 the 64-bit loader the stand-ins need), and the cross compiler that builds
  # the game's Windows stand-ins
  wine wine64 gcc-mingw-w64-x86-64
  # the Debian package: dpkg-shlibdeps computes its dependencies (dpkg-buildflags gives the
  # hardening flags); CPack's DEB generator needs `file`; its metainfo and desktop entry are
  # validated, and lintian checks the whole package
  dpkg-dev file appstream desktop-file-utils lintian
  # the package's bash completion is tried out by its check through bash-completion's own loader
  bash-completion
  # the package's install test on a clean Debian 12 made by debootstrap
  debootstrap
  # the front test runs the shipped nginx site file and checks the system unit with
  # systemd-analyze (only the check tool: no systemd needs to run)
  nginx-light systemd
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
