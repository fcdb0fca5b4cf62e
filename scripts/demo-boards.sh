#!/usr/bin/env bash
# The demo's boards as scripts/demo-boards.txt describes them.
# usage: scripts/demo-boards.sh commands   the simulated board's command lines
#                                          that start them
#        scripts/demo-boards.sh get NAME   a setting: login, password,
#                                          ftp-password, firmware
#        scripts/demo-boards.sh boards     "ID MAC ADDRESS PORT21", one a board
set -euo pipefail
description="$(dirname "$0")/demo-boards.txt"

hex() { # the simulated board's byte strings: lower-case hex, "-" for none
    if [ -z "$1" ]; then printf -; else printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; fi
}

get() {
    local name value
    while read -r name value; do
        if [ "$name" = "$1" ]; then
            printf '%s\n' "$value"
            return 0
        fi
    done <"$description"
    echo "demo-boards.sh: no setting $1" >&2
    return 1
}

case "${1:-}" in
commands)
    login=$(hex "$(get login)")
    password=$(hex "$(get password)")
    ftp=$(hex "$(get ftp-password)")
    while read -r kind id mac address port21 reply; do
        [ "$kind" = board ] || continue
        echo "add $id $mac $address"
        echo "payload $id $(hex "$reply")"
        echo "cred $id $login $password"
        if [ "$port21" = ftp ]; then echo "ftp $id $ftp"; fi
    done <"$description"
    ;;
get)
    get "$2"
    ;;
boards)
    while read -r kind id mac address port21 _; do
        if [ "$kind" = board ]; then echo "$id $mac $address $port21"; fi
    done <"$description"
    ;;
*)
    echo "usage: $0 commands | get NAME | boards" >&2
    exit 2
    ;;
esac
