#!/usr/bin/env bash
# Builds the program and its start-up and idle benchmarks in a Release build (build-rel, or
# MVX_BUILD_DIR) and runs them on a private X server with a silent audio device and no session bus:
#   bench_startup  time to the first painted window and resident memory after 10 s, against a bare
#                  Qt Widgets window (goals: at most 1.3 times each)
#   bench_idle     processor time at rest over 60 s, signed in and connected, every timer running
#                  (goal: at most 1 % of one core)
# Arguments go to both benchmark programs (e.g. --benchmark_format=json).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${MVX_BUILD_DIR:-$(pwd)/build-rel}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMVX_SANITIZE=OFF -DMVX_TSAN=OFF >/dev/null
cmake --build "$BUILD" -j "${MVX_JOBS:-4}" --target bench_startup bench_idle
# Both measured programs see the same environment: no credential store, silent sound.
env -u DBUS_SESSION_BUS_ADDRESS SDL_AUDIODRIVER=dummy \
  xvfb-run -a -s "-screen 0 1400x900x24" sh -c '"$0/bench_startup" "$@" && "$0/bench_idle" "$@"' "$BUILD/bin" "$@"
