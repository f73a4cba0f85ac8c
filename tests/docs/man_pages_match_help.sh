#!/usr/bin/env bash
# Holds the manual pages against what the programs say of themselves, so that a command or
# an option added to a program without its page fails here:
#   zoxtool   every command of "zoxtool --help" has its subsection, and its usage line
#             from "zoxtool COMMAND --help" stands in the page's synopsis
#   quilver   the usage line of "quilver-x64 -h" is the page's synopsis, and every option
#             it lists is described
#   encrypt   both forms of its usage line stand in the page's synopsis
#   man_pages_match_help.sh MAN_DIR TOOL_DIR
set -uo pipefail
man_dir=$1
tool_dir=$2
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# The page as man shows it, without formatting, one line per source line (no wrapping),
# leading blanks removed.
text() {
    groff -man -Tutf8 -rLL=300n -P-cbou "$man_dir/$1.1" 2>/dev/null | sed 's/^ *//; s/ *$//'
}
# The lines of section $2 of page text $1.
section() {
    awk -v s="$2" '/^[A-Z][A-Z ]*$/ {on = ($0 == s); next} on' <<<"$1"
}

page=$(text zoxtool)
synopsis=$(section "$page" SYNOPSIS)
commands=$(section "$page" COMMANDS)
names=$("$tool_dir/zoxtool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
[[ -n $names ]] || fail "no commands in zoxtool --help"
for c in $names; do
    usage=$("$tool_dir/zoxtool" "$c" --help | sed -n '1s/^usage: //p')
    grep -qxF -- "$usage" <<<"$synopsis" || fail "zoxtool.1: synopsis lacks \"$usage\""
    grep -qxF -- "$c" <<<"$commands" || fail "zoxtool.1: no subsection for the command $c"
    grep -qxF -- "$usage" <<<"$commands" || fail "zoxtool.1: the $c subsection lacks \"$usage\""
done

page=$(text quilver-x64)
help=$("$tool_dir/quilver-x64" -h)
usage=$(head -n1 <<<"$help" | sed 's/^quilver /quilver-x64 /; s/ \[-h\]$//')
synopsis=$(section "$page" SYNOPSIS | tr '\n' ' ' | sed 's/  */ /g')
[[ $synopsis == *"$usage"* ]] || fail "quilver-x64.1: synopsis \"$synopsis\" lacks \"$usage\""
options=$(section "$page" OPTIONS)
for o in $(sed -n 's/^ *\(-[a-z]\) .*/\1/p' <<<"$help"); do
    grep -qE -- "^$o, --[a-z]+" <<<"$options" || fail "quilver-x64.1: option $o is not described"
done

page=$(text encrypt)
synopsis=$(section "$page" SYNOPSIS | sed 's|^/usr/lib/sorva-tools/||')
usage=$("$tool_dir/encrypt" 2>&1 | sed -n 's/.*usage: //p')
[[ -n $usage ]] || fail "no usage text from encrypt"
while read -r form; do
    grep -qxF -- "$form" <<<"$synopsis" || fail "encrypt.1: synopsis lacks \"$form\""
done < <(sed 's/ | /\n/g' <<<"$usage")

if ((failed)); then exit 1; fi
echo "manual pages match the programs' help"
