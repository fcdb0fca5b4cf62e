#!/usr/bin/env bash
# Every folder of the program includes only its own headers and those of the
# folders on a floor below it. Prints each include that reaches up or
# sideways and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder:floor, ground floor first
floors=(board:0 ftp:0 settings:1 table:1 batch:2 app:3)

floor_of() {
    local entry
    for entry in "${floors[@]}"; do
        [ "${entry%%:*}" = "$1" ] && { echo "${entry##*:}"; return; }
    done
    echo ""
}

bad=0
for entry in "${floors[@]}"; do
    dir=${entry%%:*}
    own=${entry##*:}
    while IFS=: read -r file line text; do
        target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$text")
        [ "$target" = "$dir" ] && continue
        other=$(floor_of "$target")
        [ -z "$other" ] && continue # not one of the program's folders
        if [ "$other" -ge "$own" ]; then
            echo "$file:$line: $dir/ (floor $own) includes $target/ (floor $other)"
            bad=1
        fi
    done < <(grep -nH -E '#include "[^/"]+/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null || true)
done
exit $bad
