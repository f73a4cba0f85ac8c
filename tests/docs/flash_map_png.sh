#!/usr/bin/env bash
# Renders flash maps to PNG, as a design review sees them, and checks their labels with
# tests/support/map_png_check.py: the bundled example's map, which must also be the one in
# docs/flash-map-example.svg, and a crowded map of small partitions next to each other.
#   flash_map_png.sh ZOXTOOL EXAMPLE_DIR SOURCE_DIR
set -uo pipefail

zoxtool=$1 example=$2 source=$3
if ! command -v rsvg-convert >/dev/null; then
    echo "SKIP: rsvg-convert is not installed (librsvg2-bin; scripts/install-deps)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$example/config.json" "$example/fw" "$work/" || exit 1
cd "$work" || exit 1

failed=0
check() {
    mkdir -p "out-$1"
    if ! python3 "$source/tests/support/map_png_check.py" "$1.svg" "out-$1"; then
        echo "FAIL: the map of $1"
        failed=1
    fi
}

"$zoxtool" plan config.json --svg example.svg >/dev/null || { echo "FAIL: plan of the example"; exit 1; }
check example
if ! cmp -s example.svg "$source/docs/flash-map-example.svg"; then
    echo "FAIL: docs/flash-map-example.svg is not the example's map as zoxtool draws it now"
    echo "      (zoxtool plan config.json --svg docs/flash-map-example.svg in the example)"
    failed=1
fi

# Partitions of one sector beside each other and beside large ones, one that overflows,
# and two that overlap: labels crowd, and small partitions need their least width.
cat >crowded.json <<'JSON'
{"magic": "SORV", "version": "1", "count": 8, "section": [
 {"partition": "boot", "firmware": "fw/boot.bin", "start_addr": "0x0", "size": "60K",
  "flash_name": "sorva_onchip"},
 {"partition": "otp", "firmware": "fw/data.bin", "start_addr": "0xF000", "size": "4K",
  "flash_name": "sorva_onchip"},
 {"partition": "nvs", "firmware": "fw/data.bin", "start_addr": "0x10000", "size": "4K",
  "flash_name": "sorva_onchip"},
 {"partition": "phy", "firmware": "fw/data.bin", "start_addr": "0x11000", "size": "8K",
  "flash_name": "sorva_onchip"},
 {"partition": "app", "firmware": "fw/app.bin", "version": "1.0", "start_addr": "0x13000",
  "size": "700K"},
 {"partition": "spare", "firmware": "fw/data.bin", "version": "1", "start_addr": "0xC2000",
  "size": "4K"},
 {"partition": "data", "firmware": "fw/data.bin", "start_addr": "0xE0000", "size": "120K",
  "flash_name": "sorva_onchip"},
 {"partition": "tail", "firmware": "fw/data.bin", "start_addr": "0xF8000", "size": "40K",
  "flash_name": "sorva_onchip"}]}
JSON
"$zoxtool" plan crowded.json --svg crowded.svg >/dev/null
[[ -s crowded.svg ]] || { echo "FAIL: no map of the crowded configuration"; exit 1; }
check crowded
exit $failed
