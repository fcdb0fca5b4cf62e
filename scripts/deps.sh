#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12, as root.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-private-dev qtbase5-dev-tools libglib2.0-dev
    clang-14 libclang-rt-14-dev
    iproute2 util-linux procps
    python3-pyftpdlib curl
    xvfb xauth imagemagick fonts-dejavu-core fonts-liberation qttranslations5-l10n
    dpkg-dev desktop-file-utils file binutils lintian
    # Mesa's GL driver, as on every desktop: Qt's X platform loads it
    # (tests/support/xvfb.sh).
    libgl1-mesa-dri
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
