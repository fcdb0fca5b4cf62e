#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program inside a private
# network of its own (scripts/netns.sh): its broadcasts never reach this
# machine's network. The demo's simulated boards answer it there (scripts/demo.sh).
# Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
    echo "run as root: the private network needs network namespaces" >&2
    exit 1
fi

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target linktune simboard

launch=(scripts/netns.sh scripts/demo.sh build)
if [ -z "${DISPLAY:-}" ]; then
    launch=(xvfb-run -a -s "-screen 0 1280x800x24" "${launch[@]}")
fi
exec "${launch[@]}"
