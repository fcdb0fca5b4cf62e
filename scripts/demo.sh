#!/usr/bin/env bash
# Runs inside the private network of scripts/netns.sh: starts the simulated
# boards of scripts/demo-boards.txt on the board side, writes the sample
# firmware archive into the build folder, says what to type where, then
# starts the program; the boards stop when it ends.
# usage: scripts/demo.sh BUILD_DIR [PROGRAM_ARGS...]
set -euo pipefail
here=$(dirname "$0")
build=$1
shift

archive=$("$here/demo-firmware.sh" "$build")

# The boards read their commands from a pipe that stays open until the end;
# of what they say, only their refusals and warnings are shown.
coproc BOARDS {
    nsenter --net="$LT_BOARD_NETNS" -- "$build/tests/simboard" |
        grep --line-buffered -E '^(err|warning) ' >&2 || true
}
"$here/demo-boards.sh" commands >&"${BOARDS[1]}"
trap 'exec {BOARDS[1]}>&- 2>/dev/null || true; wait "$BOARDS_PID" 2>/dev/null || true' EXIT

boards=$("$here/demo-boards.sh" boards)
cat <<TEXT
Simulated boards: $(wc -l <<<"$boards"), $(grep -c ' ftp$' <<<"$boards") of them reachable.
  Settings ("Применить"), the boards' login and password: $("$here/demo-boards.sh" get login) / $("$here/demo-boards.sh" get password)
  Firmware ("Обновить"), the FTP password:                $("$here/demo-boards.sh" get ftp-password)
  Sample firmware archive:                                $(realpath "$archive")
TEXT

"$build/linktune" "$@"
