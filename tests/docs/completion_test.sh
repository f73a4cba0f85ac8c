#!/usr/bin/env bash
# Sources the bash completions and asks them for the completions of a few command lines,
# as bash would on TAB: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read.
# Then holds them against the programs' own help: every zoxtool command and every option
# its usage lines show, and every option of quilver-x64's usage text, must be offered.
#   completion_test.sh SOURCE_DIR TOOL_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd) || exit 1
tool_dir=$(cd "$2" && pwd) || exit 1

# shellcheck source=/dev/null
source "$source_dir/completion/zoxtool" || exit 1
# shellcheck source=/dev/null
source "$source_dir/completion/quilver-x64" || exit 1

failed=0

# Prints what the completion function $1 offers for the words after it (the last word is
# the one being completed), sorted, one line.
offered() {
    local fn=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

# expect "WANTED" FUNCTION WORD...: the function offers exactly WANTED (sorted).
expect() {
    local wanted=$1
    shift
    local got
    got=$(offered "$@")
    if [[ $got != "$wanted" ]]; then
        echo "FAIL: ${*:2} <TAB>: offered \"$got\", expected \"$wanted\""
        failed=1
    fi
}

# A directory with a few files to complete, in the build tree, removed at the end.
work=$(mktemp -d "$PWD/completion-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir out
touch app.zox app.bin config.json "with space.bin"

# zoxtool: commands, their options, option values, arguments.
expect "verify" _zoxtool zoxtool ver
expect "build export help image info keygen plan pubkey scan sign unpack verify" _zoxtool zoxtool ""
expect "--help --version" _zoxtool zoxtool -
expect "--json" _zoxtool zoxtool verify --j
expect "--detached --expect --help --iv --iv-file --iv-hex --json --key --key-file --key-hex --min-counter --pubkey --quiet --require-signature -i -k -q" \
    _zoxtool zoxtool verify -
expect "--detached --expect --help --iv --iv-file --iv-hex --json --key --key-file --key-hex --min-counter --output --pubkey --quiet --require-signature -i -k -o -q" \
    _zoxtool zoxtool unpack app.zox -
expect "--counter --detached --digest-out --help --json --key --output --passphrase-env --passphrase-file --pubkey --quiet --signature -k -o -q" \
    _zoxtool zoxtool sign app.zox -
expect "app.bin" _zoxtool zoxtool sign app.zox --key app.b
expect "app.bin" _zoxtool zoxtool verify app.zox --pubkey app.b
expect "c der pem" _zoxtool zoxtool pubkey k.pem --format ""
expect "--flash-size --help --json --quiet --strict --svg --unpack -q" _zoxtool zoxtool image config.json -
expect "--help --json --quiet --strict --svg -q" _zoxtool zoxtool plan -
expect "--expect --help --json --quiet -q" _zoxtool zoxtool info -
expect "--help --iv --iv-file --iv-hex --json --key --key-file --key-hex --quiet --unpack -i -k -q" _zoxtool zoxtool scan -
expect "--base --format --help --json --output --quiet --skip-blank --start -o -q" _zoxtool zoxtool export all.bin -
expect "ihex srec" _zoxtool zoxtool export all.bin --format ""
expect "--format=srec" _zoxtool zoxtool export all.bin --format=s
expect "--key-file --key-hex" _zoxtool zoxtool verify app.zox --key-
expect "app.bin" _zoxtool zoxtool verify app.zox --key-file app.b
expect "" _zoxtool zoxtool verify app.zox --expect ""
expect "unpack" _zoxtool zoxtool help unp
expect "" _zoxtool zoxtool bogus -
expect "app.bin app.zox" _zoxtool zoxtool info app
expect "" _zoxtool zoxtool verify app.zox -k ""
expect "" _zoxtool zoxtool verify app.zox --iv ""
expect "app.bin" _zoxtool zoxtool unpack app.zox -o app.b
expect "with space.bin" _zoxtool zoxtool unpack app.zox -o wi
expect "out" _zoxtool zoxtool image config.json --unpack o
expect "config.json" _zoxtool zoxtool plan c
expect "--help --json --output --quiet --relative-to-config --strict -o -q" _zoxtool zoxtool build config.json -
expect "out" _zoxtool zoxtool build config.json -o o
# --output=FILE, split at "=" as bash does by default, and kept whole.
expect "app.bin" _zoxtool zoxtool unpack app.zox --output = app.b
expect "--output=app.bin" _zoxtool zoxtool unpack app.zox --output=app.b
# After "--" a word that starts with a dash is a file name.
expect "" _zoxtool zoxtool info -- --j

# quilver-x64: options, abbreviations, the type names.
expect "--cmprs" _quilver quilver-x64 --cm
expect "none quicklz" _quilver quilver-x64 -c ""
expect "none quicklz" _quilver quilver-x64 --cmprs ""
expect "quicklz" _quilver quilver-x64 --cm q
expect "aes none" _quilver quilver-x64 -s ""
expect "aes" _quilver quilver-x64 -f app.bin --crypt = a
expect "--crypt=aes" _quilver quilver-x64 -f app.bin --crypt=a
expect "--cmprs --crypt" _quilver quilver-x64 --c
expect "app.bin app.zox" _quilver quilver-x64 -f app
expect "app.zox" _quilver quilver-x64 -f app.bin -o app.z
expect "" _quilver quilver-x64 -f app.bin -v ""
expect "" _quilver quilver-x64 -k ""

# Against the programs' help texts.
zoxtool=$tool_dir/zoxtool
if [[ -x $zoxtool ]]; then
    commands=$("$zoxtool" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
    [[ -n $commands ]] || { echo "FAIL: no commands in zoxtool --help"; failed=1; }
    all=" $(offered _zoxtool zoxtool "") "
    for c in $commands; do
        [[ $all == *" $c "* ]] || { echo "FAIL: zoxtool command $c is not completed"; failed=1; }
        usage=$("$zoxtool" "$c" --help | sed -n 1p)
        opts=" $(offered _zoxtool zoxtool "$c" -) "
        for o in $(grep -oE '(^|[[ ])--?[a-z][a-z-]*' <<<"$usage" | tr -d '[ '); do
            [[ $opts == *" $o "* ]] || {
                echo "FAIL: zoxtool $c: option $o of \"$usage\" is not completed"
                failed=1
            }
        done
    done
else
    echo "FAIL: no zoxtool in $tool_dir"
    failed=1
fi
quilver=$tool_dir/quilver-x64
if [[ -x $quilver ]]; then
    options=$("$quilver" -h | sed -n 's/^ *\(-[a-z]\) .*/\1/p')
    [[ -n $options ]] || { echo "FAIL: no options in quilver-x64 -h"; failed=1; }
    offered_all=" $(offered _quilver quilver-x64 -) "
    for o in $options; do
        [[ $offered_all == *" $o "* ]] || { echo "FAIL: quilver-x64 option $o is not completed"; failed=1; }
    done
else
    echo "FAIL: no quilver-x64 in $tool_dir"
    failed=1
fi

if ((failed)); then exit 1; fi
echo "bash completion: all cases passed"
