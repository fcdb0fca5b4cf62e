#!/usr/bin/env bash
# Makes the committed images again from their drawings, after a change to
# one of them:
#   share/icons/hicolor/scalable/apps/linktune.svg -> the menu icon's PNG
#       sizes beside it and the window icon resources/ico2.png (80 px);
#   resources/search3.svg -> the search animation resources/search3.gif,
#       eight frames of 60 px, twice the density of the 30 px label that
#       shows it, 100 ms each.
# Needs librsvg2-bin (rsvg-convert) and imagemagick (convert). The same
# drawings give the same files byte for byte.
# usage: scripts/make-images.sh
set -euo pipefail
cd "$(dirname "$0")/.."

icons=share/icons/hicolor
svg=$icons/scalable/apps/linktune.svg
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$icons/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$svg" -o "$icons/${size}x${size}/apps/linktune.png"
done
rsvg-convert -w 80 -h 80 "$svg" -o resources/ico2.png

frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT
for step in 0 1 2 3 4 5 6 7; do
    sed "s/rotate(0 15 15)/rotate($((step * 45)) 15 15)/" resources/search3.svg >"$frames/$step.svg"
    grep -q "rotate($((step * 45)) 15 15)" "$frames/$step.svg" || {
        echo "make-images: resources/search3.svg has no rotate(0 15 15)" >&2
        exit 1
    }
    rsvg-convert -w 60 -h 60 -b white "$frames/$step.svg" -o "$frames/$step.png"
done
convert -delay 10 -loop 0 "$frames"/{0,1,2,3,4,5,6,7}.png -alpha off +set date:create +set date:modify \
    resources/search3.gif
