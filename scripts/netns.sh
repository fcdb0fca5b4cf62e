#!/usr/bin/env bash
# Runs a command inside a private network made for this run alone:
#   host side  - a fresh network namespace with lo and veth ltb0 (10.77.0.1/24),
#   board side - a second namespace on the other end of the veth pair (ltb1),
#                holding the addresses 10.77.0.2 and 10.77.0.10 .. 10.77.0.29.
# The program broadcasts to 255.255.255.255; inside this network that only
# reaches the board side. Both namespaces vanish when the command ends.
#
# Exported to the command:
#   LT_PRIVATE_NET=1
#   LT_BOARD_NETNS   path of the board side's namespace (for nsenter --net=)
#   LT_HOST_ADDR     10.77.0.1
#   LT_BOARD_ADDRS   the board-side addresses, blank-separated
#   LT_DROP_ADDR     an address whose packets are silently dropped (10.99.0.1)
#   LT_BULK_NET      10.78.0.0/16: every address in it is local on the board side,
#                    reached through one route (one neighbour entry for thousands
#                    of boards)
#   LT_SILENT_NET    10.79.0.0/16: routed to the board side, which drops it
#
# usage: scripts/netns.sh COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    exec unshare --net --fork -- "$0" --inside "$@"
fi
shift

ip link set lo up

# The board side lives as long as this holder process.
unshare --net -- sleep 86400 &
holder=$!
trap 'kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true' EXIT
# A busy machine may take a while to start it; never go on with the holder
# still in this namespace, or the board side would land here.
own=$(readlink /proc/self/ns/net)
for _ in $(seq 1 1000); do
    cur=$(readlink /proc/$holder/ns/net 2>/dev/null || true)
    [ -n "$cur" ] && [ "$cur" != "$own" ] && break
    sleep 0.01
done
if [ "$(readlink /proc/$holder/ns/net 2>/dev/null || true)" = "$own" ] || ! kill -0 "$holder" 2>/dev/null; then
    echo "netns.sh: the board side did not start" >&2
    exit 1
fi
boardns=/proc/$holder/ns/net

ip link add ltb0 type veth peer name ltb1 netns "$boardns"
ip addr add 10.77.0.1/24 dev ltb0
ip link set ltb0 up
ip route add default dev ltb0
# Traffic for 10.99.0.0/24 goes to the board side, which does not forward it:
# it is dropped without an answer, like a host that swallows packets.
ip route add 10.99.0.0/24 via 10.77.0.2 dev ltb0
# Many boards: a whole range behind the board side, so this side keeps a single
# neighbour entry (the kernel's table is small and shared by all namespaces).
ip route add 10.78.0.0/16 via 10.77.0.2 dev ltb0
ip route add 10.79.0.0/16 via 10.77.0.2 dev ltb0

addrs=""
for i in $(seq 10 29); do addrs="$addrs 10.77.0.$i"; done
nsenter --net="$boardns" bash -c "
    set -e
    ip link set lo up
    ip addr add 10.77.0.2/24 dev ltb1
    for a in $addrs; do ip addr add \$a/24 dev ltb1; done
    ip link set ltb1 up
    ip route add default dev ltb1
    ip route add local 10.78.0.0/16 dev lo
    sysctl -qw net.ipv4.ip_forward=0
"
# Wait until duplicate address detection and the links settle.
for _ in $(seq 1 500); do
    ip link show ltb0 | grep -q 'state UP' && break
    sleep 0.02
done

export LT_PRIVATE_NET=1
export LT_BOARD_NETNS="$boardns"
export LT_HOST_ADDR=10.77.0.1
export LT_BOARD_ADDRS="${addrs# }"
export LT_DROP_ADDR=10.99.0.1
export LT_BULK_NET=10.78.0.0/16
export LT_SILENT_NET=10.79.0.0/16

set +e
"$@"
rc=$?
exit $rc
