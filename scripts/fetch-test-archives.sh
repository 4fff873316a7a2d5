#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Puts into DEST the RAR4 archives the unpacker's tests read through its second decoder: two
# archives whose blocks switch between PPMd and LZSS, which Debian 12's libarchive cannot read.
# They are test files of libarchive's own source package and come from Debian's source archive,
# the only network the tests have; they are never committed.
#
# The system's apt configuration is left alone: the source lists are a copy of the system's
# binary sources turned into deb-src, with their own list and cache folders in a temp folder.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: fetch-test-archives.sh DEST" >&2
  exit 2
fi
dest=$1
wanted=(test_read_format_rar_ppmd_lzss_conversion.rar test_read_format_rar_multi_lzss_blocks.rar)

have_all=1
for f in "${wanted[@]}"; do
  [ -s "$dest/$f" ] || have_all=0
done
[ "$have_all" = 1 ] && exit 0

sources=/etc/apt/sources.list.d/debian.sources
if [ ! -r "$sources" ]; then
  echo "fetch-test-archives.sh: $sources not readable: no Debian source to fetch from" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/etc" "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/src"
sed 's/^Types: deb$/Types: deb-src/' "$sources" > "$tmp/etc/src.sources"

apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$tmp/etc"
  -o "Dir::State::Lists=$tmp/lists"
  -o "Dir::Cache=$tmp/cache"
  # apt's download user cannot write into a private temp folder of another user.
  -o "APT::Sandbox::User=$(id -un)"
  -qq
)
apt-get "${apt_opts[@]}" update
(cd "$tmp/src" && apt-get "${apt_opts[@]}" source --download-only libarchive)

orig=$(find "$tmp/src" -maxdepth 1 -name 'libarchive_*.orig.tar.*' ! -name '*.asc' | head -n 1)
if [ -z "$orig" ]; then
  echo "fetch-test-archives.sh: no libarchive orig tarball downloaded" >&2
  exit 1
fi
members=()
for f in "${wanted[@]}"; do
  members+=("--wildcards" "*/libarchive/test/$f.uu")
done
tar -xf "$orig" -C "$tmp/src" "${members[@]}"

mkdir -p "$dest"
for f in "${wanted[@]}"; do
  uu=$(find "$tmp/src" -path "*/libarchive/test/$f.uu" | head -n 1)
  if [ -z "$uu" ]; then
    echo "fetch-test-archives.sh: $f.uu not in $orig" >&2
    exit 1
  fi
  uudecode -o "$dest/$f.part" "$uu"
  mv "$dest/$f.part" "$dest/$f"
done
