#!/usr/bin/env bash
# Renders each built manual page (roff, as scdoc writes it) the way man does and fails on
# any warning. Also fails on the faults groff passes in silence: a text line that starts
# with a dot is taken as a request and vanishes from the page. Checks that the installed
# form, PAGE.gz, is the same page compressed without a file name or time stamp.
#   man_pages_render.sh PAGE.1... PAGE.5...
set -uo pipefail

command -v groff >/dev/null || { echo "groff is not installed (scripts/install-deps)"; exit 1; }
(($# > 0)) || { echo "no manual pages given"; exit 1; }

# Requests scdoc writes; a line that starts with a dot and is none of them was text.
known='\.(\\"|TH|SH|SS|P|PP|RS|RE|IP|TP|nf|fi|ie|el|ds|nh|ad|sp|br|in|ti|TS|TE|T&|LP|HP|B|I|BI|BR|IB|IR|RB|RI)( |$)'

# groff must report what it is asked to: a page with an unknown macro has to warn, or a
# quiet run proves nothing.
probe=$(printf '.TH probe 1\n.SH NAME\n.XX unknown\n' | groff -man -Tutf8 -ww -z 2>&1)
[[ -n $probe ]] || { echo "groff -ww reports no warning for an unknown macro"; exit 1; }

failed=0
for page in "$@"; do
    name=$(basename "$page")
    if [[ ! -s $page ]]; then
        echo "$name: missing or empty"
        failed=1
        continue
    fi
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    if [[ -n $warnings ]]; then
        echo "$name: groff warns:"
        echo "$warnings"
        failed=1
    fi
    # (a table's data lines are text and are not looked at)
    stray=$(awk '/^\.TS/{t=1} /^\.TE/{t=0; next} !t' "$page" | grep -n '^\.' | grep -Ev "^[0-9]+:$known")
    if [[ -n $stray ]]; then
        echo "$name: text lines that groff takes as requests (they would not show):"
        echo "$stray"
        failed=1
    fi
    number=${name##*.}
    title=$(sed -n "s/^\\.TH \"\\([^\"]*\\)\" \"$number\".*/\\1/p" "$page")
    if [[ "$title.$number" != "$name" ]]; then
        echo "$name: its title line names \"$title\" in section $number, not the page's own name"
        failed=1
    fi
    # Commands (1) have options and a status; file formats (5) describe their bytes.
    required=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO")
    [[ $number == 5 ]] && required=(NAME DESCRIPTION EXAMPLES "SEE ALSO")
    for section in "${required[@]}"; do
        grep -qx "\.SH $section" "$page" || { echo "$name: no $section section"; failed=1; }
    done
    if grep -q '@[A-Z_]*@' "$page"; then
        echo "$name: a placeholder was not filled in: $(grep -o '@[A-Z_]*@' "$page" | head -n1)"
        failed=1
    fi
    gz=$page.gz
    if ! gzip -dc "$gz" 2>/dev/null | cmp -s - "$page"; then
        echo "$name: $gz is not the page compressed"
        failed=1
    else
        # gzip header: bytes 4-7 the modification time, bit 3 of byte 3 a stored file name.
        read -r flags mtime < <(od -An -tu1 -j3 -N5 "$gz" | awk '{print $1, $2 + $3 + $4 + $5}')
        if ((flags & 8)) || ((mtime != 0)); then
            echo "$name: $gz records a file name or time (not made with gzip -n)"
            failed=1
        fi
    fi
done
if ((failed)); then exit 1; fi
echo "$# manual pages render without warnings"
