#!/bin/sh
# Regenerates assets/favicon.ico (16, 32, 48, 256, 512 px, 32-bit RGBA) from
# assets/favicon.svg. 512 is for screens at twice the usual density.
# Needs the Debian packages: librsvg2-bin (rsvg-convert), icoutils (icotool).
# Usage: sh assets/make-icon.sh   (from any directory)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 32 48 256 512; do
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$tmp/icon-$size.png" "$here/favicon.svg"
done

# 16/32/48 as classic 32-bit BMP entries with alpha, 256 and 512 PNG-compressed.
icotool --create --output "$here/favicon.ico" \
    "$tmp/icon-16.png" "$tmp/icon-32.png" "$tmp/icon-48.png" \
    --raw="$tmp/icon-256.png" --raw="$tmp/icon-512.png"

icotool --list "$here/favicon.ico"
