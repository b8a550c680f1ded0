#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors,
# and runs the test suite. The credential-store tests get a private D-Bus session with an unlocked
# keyring. Usage: scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -R ConfigManager
# MVX_BUILD_DIR overrides the build folder; MVX_TSAN=1 builds with ThreadSanitizer instead; MVX_JOBS
# sets the number of parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install_deps.sh

if [ "${MVX_TSAN:-0}" = "1" ]; then
  BUILD=${MVX_BUILD_DIR:-$ROOT/build-tsan}
  FLAGS=(-DMVX_TSAN=ON -DMVX_SANITIZE=OFF)
else
  BUILD=${MVX_BUILD_DIR:-$ROOT/build-test}
  FLAGS=(-DMVX_SANITIZE=ON -DMVX_TSAN=OFF)
fi

# A compiler cache, when the machine has one, makes rebuilds in several checkouts cheap.
if command -v ccache >/dev/null 2>&1; then
  FLAGS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
fi
JOBS=${MVX_JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMVX_WERROR=ON -DMVX_BUILD_BENCH=ON "${FLAGS[@]}"
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home" "$T/xdg"
chmod 700 "$T/xdg"
export MVX_TEST_KEYRING=1
HOME=$T/home XDG_RUNTIME_DIR=$T/xdg dbus-run-session -- sh -c '
  echo -n mvx-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  j=$1; shift; cd "$0" && ctest --output-on-failure -j "$j" --timeout 600 "$@"' "$BUILD" "$JOBS" "$@"
