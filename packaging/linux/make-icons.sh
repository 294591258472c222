#!/bin/sh
# Renders the hicolor PNG icons in packaging/linux/icons/ from
# assets/favicon.svg. They are committed so that building the package needs
# no SVG renderer; run this again after editing the SVG.
# Needs the Debian package librsvg2-bin (rsvg-convert).
# Usage: sh packaging/linux/make-icons.sh   (from any directory)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
svg="$here/../../assets/favicon.svg"

for size in 16 24 32 48 64 128 256 512; do
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$here/icons/${size}x${size}.png" "$svg"
done
