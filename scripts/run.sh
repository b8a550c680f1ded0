#!/usr/bin/env bash
# Builds and starts Marovintex. By default it trades on the simulated broker terminal (paper
# trading) and talks to the stand-in web service started here on 127.0.0.1.
# Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install_deps.sh

BUILD=${MVX_BUILD_DIR:-$ROOT/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVX_BUILD_TESTS=OFF -DMVX_BUILD_BENCH=OFF
cmake --build "$BUILD" -j "$(nproc)" --target marovintex

BIN=$BUILD/bin
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The stand-in web service, when it is built.
if cmake --build "$BUILD" --target marovintex_service >/dev/null 2>&1 && [ -x "$BIN/marovintex_service" ]; then
  PORT_FILE=$(mktemp)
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
  fi
fi

# The credential store: on a desktop the user's own session bus and keyring serve. Without one,
# MVX_KEYRING_PASSWORD starts a private D-Bus session with a gnome-keyring unlocked by it; without
# either, the program keeps its secrets for the running session only (it says so once).
RUNTIME=$(mktemp -d)
chmod 700 "$RUNTIME"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$RUNTIME}
launch() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    xvfb-run -a -s "-screen 0 1400x900x24" "$@"
  else
    "$@"
  fi
}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "${MVX_KEYRING_PASSWORD:-}" ]; then
  launch dbus-run-session -- sh -c '
    printf %s "$MVX_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    unset MVX_KEYRING_PASSWORD
    exec "$@"' sh "$BIN/marovintex" "$@"
else
  launch "$BIN/marovintex" "$@"
fi
