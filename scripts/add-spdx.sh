#!/usr/bin/env bash
# Puts the licence's SPDX line at the top of every tracked source file that lacks it:
#     // SPDX-License-Identifier: GPL-3.0-or-later     (C and C++: .c .cpp .h)
#     # SPDX-License-Identifier: GPL-3.0-or-later      (CMake, shell, Python, .ci/run)
# as the first line, or the second after a "#!" line. A file that has the line in its first three
# lines is left alone, so running it again changes nothing.
#
# Usage: bash scripts/add-spdx.sh           add the line where it is missing
#        bash scripts/add-spdx.sh --check   change nothing; list the files without it and fail
#                                            when there are any (scripts/check-package.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case ${1:-} in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: add-spdx.sh [--check]" >&2; exit 2 ;;
esac

spdx="SPDX-License-Identifier: GPL-3.0-or-later"
missing=()
while IFS= read -r -d '' file; do
  case $file in
    *.c | *.cpp | *.h) line="// $spdx" ;;
    *) line="# $spdx" ;;
  esac
  head -n 3 "$file" | grep -qF "$spdx" && continue
  missing+=("$file")
  [ "$check" -eq 1 ] && continue
  tmp=$(mktemp "$file.XXXXXX")
  if head -n 1 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py' .ci/run)

if [ "$check" -eq 1 ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    printf '%s\n' "${missing[@]}"
    echo "add-spdx.sh: ${#missing[@]} source files lack \"$spdx\" (bash scripts/add-spdx.sh adds it)" >&2
    exit 1
  fi
  echo "add-spdx.sh: every source file names its licence"
else
  echo "add-spdx.sh: added the line to ${#missing[@]} files"
fi
