#!/usr/bin/env bash
# What a packager checks, on a built tree: makes the .deb, has Debian's
# checker lintian look at it (any error or warning fails), validates its menu
# entry, looks at what it holds and depends on, and starts the program found
# in it once, inside a private network (scripts/netns.sh) and offscreen,
# until its first discovery request reaches a simulated board. Installs
# nothing.
# usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "$1" && pwd)

fail() { echo "check-package: $*" >&2; exit 1; }

rm -f "$build"/linktune_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack failed"
debs=("$build"/linktune_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single linktune_*.deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# Every tag at every level is shown; errors and warnings fail.
lintian --allow-root --fail-on error,warning --pedantic --info --display-experimental "$deb" ||
    fail "lintian reports errors or warnings"

# Exactly the program, its menu entry, its icons, its manual page, its
# licence and its changelog.
files=$(cd "$unpacked" && find . -type f | sort)
expected=$(printf '%s\n' ./usr/bin/linktune ./usr/share/applications/linktune.desktop \
    ./usr/share/man/man1/linktune.1.gz \
    ./usr/share/doc/linktune/copyright ./usr/share/doc/linktune/changelog.gz \
    ./usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/linktune.png \
    ./usr/share/icons/hicolor/scalable/apps/linktune.svg | sort)
[ "$files" = "$expected" ] || fail "unexpected files:"$'\n'"$(diff <(echo "$expected") <(echo "$files") || true)"
desktop-file-validate "$unpacked/usr/share/applications/linktune.desktop" ||
    fail "desktop-file-validate rejects the menu entry"
grep -qx 'Exec=linktune' "$unpacked/usr/share/applications/linktune.desktop" || fail "Exec is not linktune"

# Built for the system's libraries, with no path into the build tree, and
# without its debugging symbols.
program=$unpacked/usr/bin/linktune
! readelf -d "$program" | grep -Eq '\((RPATH|RUNPATH)\)' || fail "the program carries an RPATH"
file -b "$program" | grep -q ', stripped' || fail "the program is not stripped"

# Pinned to the Qt build it was made with, the fonts the forms want and
# Qt's Russian texts.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
qt_abi=$(cat "$build/qt-abi.txt")
for want in "$qt_abi" fonts-liberation qttranslations5-l10n libqt5widgets5; do
    tr ',|' '\n\n' <<<"$depends" | sed 's/ *(.*//; s/^ *//' | grep -qx "$want" || fail "Depends lacks $want"
done

# The unpacked program, once, until its first request has gone out. The
# simulated board on the board side reports every datagram it receives.
request=030406030406030406ffffffffffffffffffffffff00
QT_QPA_PLATFORM=offscreen timeout 60 scripts/netns.sh bash -c '
    set -euo pipefail
    program=$1 simboard=$2 request=$3
    coproc BOARD { nsenter --net="$LT_BOARD_NETNS" -- "$simboard"; }
    exec {in}>&"${BOARD[1]}" {out}<&"${BOARD[0]}"
    read -r -t 10 -u "$out" line && [ "$line" = "ready 1" ] || { echo "simboard did not start" >&2; exit 1; }
    runtime=$(mktemp -d)
    trap '"'"'rm -rf "$runtime"'"'"' EXIT
    XDG_RUNTIME_DIR=$runtime "$program" >/dev/null 2>&1 &
    app=$!
    seen=
    deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ] && read -r -t 5 -u "$out" event src sport dst dport at hex; do
        if [ "$event" = dgram ] && [ "$dst" = 255.255.255.255 ] && [ "$dport" = 21340 ] &&
            [ "$hex" = "$request" ]; then
            seen=yes
            break
        fi
    done
    alive=no
    kill -0 "$app" 2>/dev/null && alive=yes
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    echo quit >&$in
    exec {in}>&-
    wait "$BOARD_PID" 2>/dev/null || true
    [ -n "$seen" ] || { echo "no discovery request from the unpacked program" >&2; exit 1; }
    [ "$alive" = yes ] || { echo "the unpacked program ended by itself" >&2; exit 1; }
    echo "the unpacked program sent its discovery request to 255.255.255.255:21340"
' check "$program" "$build/tests/simboard" "$request" || fail "the unpacked program did not run"
echo "package checked"
