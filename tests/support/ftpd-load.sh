#!/usr/bin/env bash
# How the simulated boards' FTP servers bear many uploads at once: N boards
# (default 64) serve FTP from one simboard process at addresses of
# LT_BULK_NET, each takes a 16 MiB file over curl, P at a time (default 8).
# Prints the time of one upload alone, of all of them, the CPU the server
# processes used and how busy each was, and how many files arrived whole.
# Inside the private network only:
#   scripts/netns.sh tests/support/ftpd-load.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
N=${N:-64}
P=${P:-8}
work=$(mktemp -d /tmp/ftpd-load-XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((16 << 20)) /dev/urandom >"$work/www.bin"

coproc SIM { exec nsenter --net="$LT_BOARD_NETNS" -- "$build/tests/simboard"; }
for i in $(seq 0 $((N - 1))); do
    # board i at 10.78.1.0 + i, FTP password "pw"
    printf 'add b%d %x 10.78.%d.%d\nftp b%d 7077\n' "$i" $((0x100 + i)) \
        $(((256 + i) / 256)) $(((256 + i) % 256)) "$i" >&"${SIM[1]}"
done
folders=()
while [ ${#folders[@]} -lt "$N" ] && read -r -t 30 kind _ folder <&"${SIM[0]}"; do
    if [ "$kind" = ftp ]; then folders+=("$folder"); fi
done
servers=$(pgrep -d' ' -P "$SIM_PID")
cpu() { for p in $servers; do awk '{print $14 + $15}' "/proc/$p/stat"; done; }
up() { curl -s -T "$work/www.bin" "ftp://tq340:pw@10.78.1.$1/www.bin"; }
export -f up
export work

t0=$(date +%s.%N)
for _ in 1 2 3 4 5; do up 0; done
one=$(echo "($(date +%s.%N) - $t0) / 5" | bc -l)
c0=($(cpu))
t0=$(date +%s.%N)
seq 0 $((N - 1)) | xargs -P "$P" -I{} bash -c 'up {}'
wall=$(echo "$(date +%s.%N) - $t0" | bc -l)
c1=($(cpu))

tck=$(getconf CLK_TCK)
busy=""
total=0
for k in "${!c1[@]}"; do
    d=$((c1[k] - c0[k]))
    total=$((total + d))
    busy="$busy $(printf '%.0f' "$(echo "100 * $d / $tck / $wall" | bc -l)")%"
done
printf '%d boards, %d at a time: one upload %.3f s, all %.2f s (%d x one / %d: %.2f s)\n' \
    "$N" "$P" "$one" "$wall" "$N" "$P" "$(echo "$N / $P * $one" | bc -l)"
printf '%d server processes, CPU %.2f s, each busy:%s of the run\n' "${#c1[@]}" \
    "$(echo "$total / $tck" | bc -l)" "$busy"
whole=0
for f in "${folders[@]}"; do
    if cmp -s "$f/root/www.bin" "$work/www.bin"; then whole=$((whole + 1)); fi
done
echo "stored whole: $whole of $N"
echo quit >&"${SIM[1]}"
wait "$SIM_PID" || true
