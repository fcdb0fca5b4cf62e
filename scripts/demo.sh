#!/usr/bin/env bash
# Runs inside the private network of scripts/netns.sh: starts three simulated
# boards on the board side, then the program, and stops the boards when the
# program ends.
# usage: scripts/demo.sh BUILD_DIR [PROGRAM_ARGS...]
set -euo pipefail
build=$1
shift

hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

board() { # id mac address listens payload
    echo "add $1 $2 $3"
    echo "payload $1 $(hex "$5")"
    [ "$4" = yes ] && echo "listen $1 on"
    return 0
}

commands() {
    board boiler 001a0bc0ff03 10.77.0.10 yes \
        "lantrname=Котельная&ip=10.77.0.10&devicetype=RA&sub=255.255.255.0&gw=10.77.0.1&port=80&modaddr=1&gui=1&ver=1.3.6"
    board pumps 001a0bc10a42 10.77.0.11 yes \
        "lantrname=Насосная 2&ip=10.77.0.11&devicetype=MLP&sub=255.255.255.0&gw=10.77.0.1&port=8080&modaddr=7&gui=0&ver=1.2.0"
    board store 00e04c0012ab 10.77.0.12 no \
        "lantrname=Склад&ip=10.77.0.12&devicetype=E&sub=255.255.255.0&gw=10.77.0.1&port=80&modaddr=3&gui=1&ver=1.1.4"
}

# The boards read their commands from a pipe that stays open until the end.
coproc BOARDS { nsenter --net="$LT_BOARD_NETNS" -- "$build/tests/simboard" >/dev/null; }
commands >&"${BOARDS[1]}"
trap 'exec {BOARDS[1]}>&- 2>/dev/null || true; kill "$BOARDS_PID" 2>/dev/null || true' EXIT

"$build/linktune" "$@"
