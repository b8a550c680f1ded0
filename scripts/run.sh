#!/usr/bin/env bash
# Builds and starts Marovintex. By default it trades on the simulated broker terminal (paper
# trading) and talks to the stand-in web service started here on 127.0.0.1.
# Without a display the window opens on a private X server (Xvfb); the script says where.
# Stop it by closing the window or with Ctrl+C here; the stand-in service and the temporary files
# go with it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install_deps.sh

BUILD=${MVX_BUILD_DIR:-$ROOT/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVX_BUILD_TESTS=OFF -DMVX_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)" --target marovintex

BIN=$BUILD/bin
PROGRAM_DIR=${MAROVINTEX_PROGRAM_DIR:-$BIN}
TMP=$(mktemp -d)
PIDS=()
APP=""
cleanup() {
  # The program's process group: the program and, without a display, its X server.
  if [ -n "$APP" ]; then kill -TERM -- "-$APP" 2>/dev/null || true; wait "$APP" 2>/dev/null || true; fi
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The stand-in web service, when it builds.
if cmake --build "$BUILD" --target marovintex_service >"$TMP/service_build.log" 2>&1 && [ -x "$BIN/marovintex_service" ]; then
  PORT_FILE=$TMP/service_port
  "$BIN/marovintex_service" --port 0 --port-file "$PORT_FILE" ${MVX_SERVICE_ARGS:-} &
  PIDS+=($!)
  for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
  if [ -s "$PORT_FILE" ]; then
    export MAROVINTEX_API_URL=${MAROVINTEX_API_URL:-http://127.0.0.1:$(cat "$PORT_FILE")}
    # The sign-in dialog offers the stand-in's first demo token ("Use Demo Token").
    DEMO_CONFIG=$BIN/demo_config.json
    [ -f "$DEMO_CONFIG" ] || DEMO_CONFIG=$ROOT/simulator/service/demo_config.json
    DEMO_TOKEN=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$DEMO_CONFIG" | head -n 1)
    if [ -n "$DEMO_TOKEN" ]; then export MAROVINTEX_DEMO_TOKEN=${MAROVINTEX_DEMO_TOKEN:-$DEMO_TOKEN}; fi
    echo "Stand-in web service: $MAROVINTEX_API_URL"
  else
    echo "The stand-in web service did not start (its messages are above); the program uses ${MAROVINTEX_API_URL:-its default service address}." >&2
  fi
else
  echo "The stand-in web service did not build; the program uses ${MAROVINTEX_API_URL:-its default service address}. Build output:" >&2
  tail -n 40 "$TMP/service_build.log" >&2
fi

echo "Logs: $PROGRAM_DIR/gui_debug.log and $PROGRAM_DIR/crash_debug.log"
echo "Stop: close the window, or press Ctrl+C here (or: kill $$)."

# The credential store: on a desktop the user's own session bus and keyring serve. Without one,
# MVX_KEYRING_PASSWORD starts a private D-Bus session with a gnome-keyring unlocked by it; without
# either, the program keeps its secrets for the running session only (it says so once).
mkdir -m 700 "$TMP/runtime"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$TMP/runtime}
# The program runs in a process group of its own, which the script waits for, so that Ctrl+C or a
# kill of the script ends it (it shuts down on SIGTERM) together with its X server.
launch() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    # xvfb-run picks a free display and an authorisation cookie; the window is only reachable with
    # both, so say them.
    setsid xvfb-run -a -s "-screen 0 1600x1000x24" sh -c '
      echo "No display: the window is on a private X server, DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY"
      echo "  screenshot: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root marovintex.png"
      exec "$@"' sh "$@" &
  else
    setsid "$@" &
  fi
  APP=$!
}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "${MVX_KEYRING_PASSWORD:-}" ]; then
  launch dbus-run-session -- sh -c '
    printf %s "$MVX_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    unset MVX_KEYRING_PASSWORD
    exec "$@"' sh "$BIN/marovintex" "$@"
else
  launch "$BIN/marovintex" "$@"
fi
status=0
wait "$APP" || status=$?
APP=""
exit "$status"
