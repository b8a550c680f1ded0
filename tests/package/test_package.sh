#!/usr/bin/env bash
# Builds the Debian package from a build folder that is already built, checks what it holds and
# what it depends on, unpacks it into a temporary root with dpkg-deb -x and starts the unpacked
# program on a private X server. The program must come up from there: its window drawn, its sounds
# and its icon found where the package put them, and out again in order on SIGTERM.
#
# Usage: test_package.sh BUILD_DIR [CPACK]
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# On the private X server (xvfb-run): start the program, wait until its window is painted, look
# for the window, end the program with SIGTERM and answer its exit status.
if [ "${1:-}" = "--on-display" ]; then
  program=$2 out=$3
  "$program" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q "Main window painted" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "Main window painted" "$out" || { kill -KILL "$pid" 2>/dev/null; echo "no window painted" >>"$out"; exit 90; }
  xwininfo -root -tree >"$out.windows" 2>&1 || true
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  exit "$status"
fi

build=$1
cpack=${2:-cpack}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$T/out" >"$T/cpack.log" 2>&1 ||
  { cat "$T/cpack.log"; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$T"/out/marovintex_*.deb)
[ ${#debs[@]} -eq 1 ] || { ls -l "$T/out"; fail "expected one marovintex_*.deb"; }
deb=${debs[0]}

# What it holds: the program with its sounds and icons in one folder, the command, the desktop
# entry and the icon.
dpkg-deb -c "$deb" | awk '{ path = $6; for (i = 7; i <= NF; i++) path = path " " $i; print path }' >"$T/contents"
for path in ./usr/lib/marovintex/marovintex ./usr/lib/marovintex/icons/marovintex.ico \
  ./usr/lib/marovintex/icons/marovintex.png ./usr/share/applications/marovintex.desktop \
  ./usr/share/icons/hicolor/scalable/apps/marovintex.svg ./usr/share/icons/hicolor/256x256/apps/marovintex.png; do
  grep -qx -- "$path" "$T/contents" || { cat "$T/contents"; fail "the package lacks $path"; }
done
for sound in "$(dirname "$0")"/../../sounds/*.wav; do
  path=./usr/lib/marovintex/sounds/$(basename "$sound")
  grep -qx -- "$path" "$T/contents" || { cat "$T/contents"; fail "the package lacks $path"; }
done
grep -qx -- "./usr/bin/marovintex -> ../lib/marovintex/marovintex" "$T/contents" ||
  { cat "$T/contents"; fail "/usr/bin/marovintex is not a link to the program"; }

# What it depends on: Debian's packages of the libraries the program links.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt5widgets5 libqt5svg5 libqt5keychain1 libsdl2-mixer-2.0-0 libsqlite3-0; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
if command -v desktop-file-validate >/dev/null 2>&1; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/marovintex.desktop >"$T/marovintex.desktop"
  desktop-file-validate "$T/marovintex.desktop" || fail "the desktop entry does not validate"
fi

# Unpacked, started through the command in bin/, with a fresh home and no session bus (no
# credential store: the program says so and goes on).
dpkg-deb -x "$deb" "$T/root"
mkdir -p "$T/home"
status=0
env -u DBUS_SESSION_BUS_ADDRESS -u MAROVINTEX_PROGRAM_DIR HOME="$T/home" SDL_AUDIODRIVER=dummy \
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  xvfb-run -a -s "-screen 0 1400x900x24" "$0" --on-display "$T/root/usr/bin/marovintex" "$T/program.out" ||
  status=$?
out=$(cat "$T/program.out")
show() { echo "--- program output"; echo "$out"; echo "--- windows"; cat "$T/program.out.windows" 2>/dev/null || true; }
[ "$status" -eq 0 ] || { show; fail "the installed program ended with status $status"; }
grep -q '"Marovintex v' "$T/program.out.windows" || { show; fail "no Marovintex window on the display"; }
for line in "Sound system initialized" "Main window painted" "marovintex_app - INFO - Shutting down"; do
  grep -qF -- "$line" <<<"$out" || { show; fail "the program did not log: $line"; }
done
for line in "Sounds directory not found" "Sound file not found" "Failed to load sound" "Program icon not found"; do
  if grep -qF -- "$line" <<<"$out"; then show; fail "the program logged: $line"; fi
done
echo "PASS: $(basename "$deb") ($(dpkg-deb -f "$deb" Installed-Size) KiB installed) starts from $T/root"
