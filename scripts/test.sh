#!/usr/bin/env bash
# Builds and runs the test suite, warnings as errors, in two builds:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build-test): the whole suite;
#   2. ThreadSanitizer (build-tsan): the tests that need no widgets (ctest label "core"), with the
#      suppressions of tests/tsan_suppressions.txt (uninstrumented libraries only).
# The credential-store tests get a private D-Bus session with an unlocked keyring.
#
# Usage: scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -R ConfigManager
# With ctest arguments only the first build runs, with those arguments.
#   MVX_SKIP_TSAN=1  skip the ThreadSanitizer build
#   MVX_TSAN=1       only the ThreadSanitizer build, whole suite (GUI tests included)
#   MVX_BUILD_DIR    build folder of the first (or, with MVX_TSAN=1, the only) build
#   MVX_JOBS         parallel build and test jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/install_deps.sh

# A compiler cache, when the machine has one, makes rebuilds in several checkouts cheap.
COMMON_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DMVX_WERROR=ON -DMVX_BUILD_BENCH=ON)
if command -v ccache >/dev/null 2>&1; then
  COMMON_FLAGS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
fi
JOBS=${MVX_JOBS:-$(nproc)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan_suppressions.txt}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home" "$T/xdg"
chmod 700 "$T/xdg"
export MVX_TEST_KEYRING=1

# run_suite BUILD_DIR "CMAKE FLAGS" BUILD_TARGET [ctest arguments...]
# A test that fails is run once more before the suite fails (its first failure stays in the output):
# the end-to-end tests start a whole desktop session, whose services can miss their deadlines on a
# loaded machine.
run_suite() {
  local build=$1 flags=$2 target=$3
  shift 3
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja "${COMMON_FLAGS[@]}" $flags
  cmake --build "$build" -j "$JOBS" --target "$target"
  HOME=$T/home XDG_RUNTIME_DIR=$T/xdg dbus-run-session -- sh -c '
    echo -n mvx-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    j=$1; shift; cd "$0" && ctest --output-on-failure -j "$j" --timeout 600 --repeat until-pass:2 "$@"' "$build" "$JOBS" "$@"
}

ASAN_FLAGS="-DMVX_SANITIZE=ON -DMVX_TSAN=OFF"
TSAN_FLAGS="-DMVX_TSAN=ON -DMVX_SANITIZE=OFF"

if [ "${MVX_TSAN:-0}" = "1" ]; then
  run_suite "${MVX_BUILD_DIR:-$ROOT/build-tsan}" "$TSAN_FLAGS" all "$@"
  exit 0
fi

run_suite "${MVX_BUILD_DIR:-$ROOT/build-test}" "$ASAN_FLAGS" all "$@"
if [ $# -eq 0 ] && [ "${MVX_SKIP_TSAN:-0}" != "1" ]; then
  echo "== ThreadSanitizer build: the tests that need no widgets (MVX_SKIP_TSAN=1 skips this)"
  run_suite "$ROOT/build-tsan" "$TSAN_FLAGS -DMVX_BUILD_BENCH=OFF" core_tests -L core
fi
