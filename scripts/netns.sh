#!/usr/bin/env bash
# Runs a command inside a private network made for this run alone. All its
# namespaces vanish when the command ends.
#
# Default shape, one port:
#   host side  - a fresh network namespace with lo and veth ltb0 (10.77.0.1/24),
#   board side - a second namespace on the other end of the veth pair (ltb1),
#                holding the addresses 10.77.0.2 and 10.77.0.10 .. 10.77.0.29.
# The program broadcasts to 255.255.255.255; inside this network that only
# reaches the board side.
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
# --ports: the host side has three ports, as a technician's laptop has them,
# each leading to a far side (a namespace) of its own:
#   ltw0  10.76.0.1/24   the uplink (a Wi-Fi): the default route, through
#                        10.76.0.2, which forwards nothing; no boards there
#   lte1  10.210.0.1/16  wired, no default route; boards 10.210.0.10 .. 10.210.0.19
#   lte2  10.220.0.1/24  wired, no default route; boards 10.220.0.10 .. 10.220.0.19,
#                        and 192.168.1.50, outside the port's subnet (a board
#                        still on its factory address): only the default route
#                        leads there, so its TCP port cannot answer
# Each far side has the address .2 of its port's subnet and a routed range
# of its own for bulk boards, and one for silent ones (as LT_BULK_NET and
# LT_SILENT_NET above). The host side's reverse-path filter is loose, as a
# desktop's systemd sets it. Exported:
#   LT_PRIVATE_NET=ports
#   LT_PORTS             ltw0 lte1 lte2
#   LT_PORT_<name>       the port's own address and prefix (10.210.0.1/16)
#   LT_PORT_<name>_NETNS its far side's namespace
#   LT_PORT_<name>_FAR   the far side's own address (10.210.0.2)
#   LT_PORT_<name>_BOARDS the far side's board addresses, blank-separated
#   LT_PORT_<name>_BULK, LT_PORT_<name>_SILENT  its routed ranges
#   LT_STRAY_ADDR        192.168.1.50, on lte2's far side
#   LT_SPARE_NETNS       a far side with no link yet, for a port that a test
#                        adds while it runs, named LT_SPARE_PORT (lte3)
#
# --loopback: the host side has only lo, no route and no far side.
#   LT_PRIVATE_NET=loopback
#
# usage: scripts/netns.sh [--ports | --loopback] COMMAND [ARG...]
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    shape=one
    case "${1:-}" in
    --ports | --loopback)
        shape=${1#--}
        shift
        ;;
    esac
    exec unshare --net --fork -- "$0" --inside "$shape" "$@"
fi
shape=$2
shift 2

ip link set lo up

holders=()
trap 'for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; wait "$h" 2>/dev/null || true; done' EXIT

# Starts a namespace of its own, alive as long as a holder process; its path
# lands in $side.
new_side() {
    unshare --net -- sleep 86400 &
    local holder=$!
    holders+=("$holder")
    # A busy machine may take a while to start it; never go on with the holder
    # still in this namespace, or the far side would land here.
    local own cur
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
    side=/proc/$holder/ns/net
}

# Waits until duplicate address detection and the link settle.
settle() {
    for _ in $(seq 1 500); do
        ip link show "$1" | grep -q 'state UP' && break
        sleep 0.02
    done
}

if [ "$shape" = loopback ]; then
    export LT_PRIVATE_NET=loopback
    set +e
    "$@"
    exit $?
fi

if [ "$shape" = ports ]; then
    sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.default.rp_filter=2
    # name, own address/prefix, far address, bulk range, silent range, board addresses...
    port() {
        local name=$1 own=$2 far=$3 bulk=$4 silent=$5
        shift 5
        local prefix=${own#*/} boards="$*"
        new_side
        ip link add "$name" type veth peer name "${name}p" netns "$side"
        ip addr add "$own" dev "$name"
        ip link set "$name" up
        ip route add "$bulk" via "$far" dev "$name"
        ip route add "$silent" via "$far" dev "$name"
        nsenter --net="$side" bash -c "
            set -e
            ip link set lo up
            ip addr add $far/$prefix dev ${name}p
            for a in $boards; do ip addr add \$a/32 dev ${name}p; done
            ip link set ${name}p up
            ip route add default dev ${name}p
            ip route add local $bulk dev lo
            sysctl -qw net.ipv4.ip_forward=0
        "
        settle "$name"
        export "LT_PORT_$name=$own" "LT_PORT_${name}_NETNS=$side" "LT_PORT_${name}_FAR=$far" \
            "LT_PORT_${name}_BOARDS=$boards" \
            "LT_PORT_${name}_BULK=$bulk" "LT_PORT_${name}_SILENT=$silent"
    }
    wired1="" wired2=""
    for i in $(seq 10 19); do
        wired1="$wired1 10.210.0.$i"
        wired2="$wired2 10.220.0.$i"
    done
    port ltw0 10.76.0.1/24 10.76.0.2 10.81.0.0/16 10.91.0.0/16
    ip route add default via 10.76.0.2 dev ltw0
    port lte1 10.210.0.1/16 10.210.0.2 10.82.0.0/16 10.92.0.0/16 $wired1
    port lte2 10.220.0.1/24 10.220.0.2 10.83.0.0/16 10.93.0.0/16 $wired2 192.168.1.50
    new_side
    export LT_PRIVATE_NET=ports
    export LT_PORTS="ltw0 lte1 lte2"
    export LT_STRAY_ADDR=192.168.1.50
    export LT_SPARE_NETNS="$side"
    export LT_SPARE_PORT=lte3
    set +e
    "$@"
    exit $?
fi

new_side
boardns=$side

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
settle ltb0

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
