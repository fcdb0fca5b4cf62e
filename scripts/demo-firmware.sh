#!/usr/bin/env bash
# Writes the demo's sample firmware archive into DIR and prints its path: a
# zip archive of the five web files and the entry www/version/X, with X the
# version scripts/demo-boards.txt gives, as the program's archive check wants.
# usage: scripts/demo-firmware.sh DIR
set -euo pipefail
dir=$1
version=$("$(dirname "$0")/demo-boards.sh" get firmware)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/www/version"
printf 'TQ-340 web server %s\n' "$version" >"$stage/www/server"
printf '<html><body>TQ-340 %s</body></html>\n' "$version" >"$stage/www/index.htm"
printf '<status/>\n' >"$stage/www/status.xml"
printf '<statistics/>\n' >"$stage/www/statistics.xml"
printf '%s\n' "$version" >"$stage/www/version.htm"
: >"$stage/www/version/$version"

out="$dir/demo-firmware-$version.bin"
(cd "$stage" && cmake -E tar cf archive.zip --format=zip www/server www/index.htm \
    www/status.xml www/statistics.xml www/version.htm "www/version/$version")
# Whole or not at all: a demo may be reading the last one.
cp "$stage/archive.zip" "$out.part"
mv -f "$out.part" "$out"
echo "$out"
