#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks that the man page and the bash completion of xybox-cli keep up with the program: every
# command and every option that `xybox-cli --help` lists has an entry in the man page (its
# COMMANDS and OPTIONS sections, as man renders them), and the completion offers it (asked the
# way bash asks it, through bash-completion's own loader); every exit status it lists has an
# entry in the man page's EXIT STATUS section. A command added to the program without
# its documentation fails here. scripts/check-package.sh runs it on the files the package ships.
#
# Usage: bash scripts/check-cli-docs.sh XYBOX-CLI MAN-PAGE COMPLETION-FILE
#        (the man page may be gzipped; defaults: build/xybox-cli, packaging/man/xybox-cli.1,
#        packaging/completion/xybox-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-build/xybox-cli}
man_page=${2:-packaging/man/xybox-cli.1}
completion=${3:-packaging/completion/xybox-cli}
loader=/usr/share/bash-completion/bash_completion

fail() {
  echo "check-cli-docs.sh: $*" >&2
  exit 1
}
[ -x "$cli" ] || fail "no program $cli"
[ -f "$man_page" ] || fail "no man page $man_page"
[ -f "$completion" ] || fail "no completion file $completion"
[ -f "$loader" ] || fail "bash-completion is not installed ($loader; scripts/install-deps.sh)"

help=$("$cli" --help) || fail "$cli --help failed"
# The commands: the first word of each line of the "commands:" block.
mapfile -t commands < <(awk '/^commands:/ {on = 1; next} on && /^$/ {exit} on {print $1}' <<<"$help")
# The options: every long option named before the commands.
mapfile -t options < <(sed '/^commands:/,$d' <<<"$help" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ ${#commands[@]} -ge 10 ] || fail "found only ${#commands[@]} commands in $cli --help"
[ ${#options[@]} -ge 4 ] || fail "found only ${#options[@]} options in $cli --help"

# The entries of a section of the rendered man page: the first word of each tag line (indented by
# seven columns; the text under a tag is indented further).
rendered=$(MANWIDTH=120 man -l "$man_page" 2>/dev/null | col -bx) || fail "man cannot render $man_page"
entries() {
  awk -v section="$1" '/^[A-Z]/ {on = ($0 == section); next} on && /^       [^ ]/ {print $1}' \
    <<<"$rendered" | sed 's/,$//'
}
man_commands=$(entries COMMANDS)
man_options=$(entries OPTIONS)
man_statuses=$(entries "EXIT STATUS")
# The exit statuses: the number opening each line of the "exit status:" block.
mapfile -t statuses < <(awk '/^exit status:/ {on = 1; next} on && /^$/ {exit} on && $1 ~ /^[0-9]+$/ {print $1}' <<<"$help")
[ ${#statuses[@]} -ge 3 ] || fail "found only ${#statuses[@]} exit statuses in $cli --help"

# What the completion offers for the words typed so far (the last one being completed).
offered() {
  bash --norc --noprofile -c '
    source "$1"
    source "$2"
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _xybox_cli xybox-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' bash "$loader" "$completion" "$@"
}
completed_commands=$(offered xybox-cli --server http://127.0.0.1 "") ||
  fail "the completion failed on the commands"
completed_options=$(offered xybox-cli --) || fail "the completion failed on the options"

missing=0
for c in "${commands[@]}"; do
  grep -qxF -- "$c" <<<"$man_commands" || { echo "the man page does not document the command $c" >&2; missing=1; }
  grep -qxF -- "$c" <<<"$completed_commands" || { echo "the completion does not offer the command $c" >&2; missing=1; }
done
for o in "${options[@]}"; do
  grep -qxF -- "$o" <<<"$man_options" || { echo "the man page does not document the option $o" >&2; missing=1; }
  grep -qxF -- "$o" <<<"$completed_options" || { echo "the completion does not offer the option $o" >&2; missing=1; }
done
for s in "${statuses[@]}"; do
  grep -qxF -- "$s" <<<"$man_statuses" || { echo "the man page does not document the exit status $s" >&2; missing=1; }
done
[ "$missing" -eq 0 ] || fail "$man_page or $completion lags behind $cli --help (above)"
echo "check-cli-docs.sh: the man page and the completion name all ${#commands[@]} commands and ${#options[@]} options; the man page all ${#statuses[@]} exit statuses"
