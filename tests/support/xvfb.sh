#!/usr/bin/env bash
# Runs a command on an X screen of its own: an Xvfb server at DPI dots per
# inch, on a display number the server picks itself among the free ones,
# listening on no TCP port. The command gets DISPLAY, QT_QPA_PLATFORM=xcb and
# LT_SCREEN_DPI, and a runtime folder and session bus address of its own that
# lead to no bus of this machine; the server ends with it. The windows draw no
# OpenGL, so Qt's X platform loads no GL driver either
# (QT_XCB_GL_INTEGRATION=none, unless the caller sets it): Mesa's, where it is
# installed, leaves a one-time allocation that LeakSanitizer reports once the
# driver is unloaded, too late for a suppression to name it.
# usage: tests/support/xvfb.sh DPI COMMAND [ARG...]
set -euo pipefail
dpi=$1
shift

own=$(mktemp -d)
numberfile=$own/display
exec {numberfd}>"$numberfile"
Xvfb -displayfd "$numberfd" -nolisten tcp -dpi "$dpi" -screen 0 1920x1200x24 >/dev/null 2>&1 &
server=$!
exec {numberfd}>&-
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$own"' EXIT

# The server writes its display number once it takes connections.
for _ in $(seq 1 400); do
    [ -s "$numberfile" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.025
done
number=$(tr -dc 0-9 <"$numberfile")
if [ -z "$number" ]; then
    echo "xvfb.sh: Xvfb did not start" >&2
    exit 1
fi

set +e
DISPLAY=:$number QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=${QT_XCB_GL_INTEGRATION:-none} \
    LT_SCREEN_DPI=$dpi XDG_RUNTIME_DIR=$own \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$own/no-bus "$@"
exit $?
