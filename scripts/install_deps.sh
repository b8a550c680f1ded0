#!/usr/bin/env bash
# Installs every Debian package the project needs. Runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config qtbase5-dev libqt5svg5-dev qtkeychain-qt5-dev libsdl2-mixer-dev
  libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libunwind-dev libgtest-dev libgmock-dev libbenchmark-dev tzdata
  xvfb xauth imagemagick fonts-dejavu-core fonts-noto-color-emoji sox dbus gnome-keyring
  openssl ca-certificates procps python3 python3-pyatspi at-spi2-core xdotool clang-format
  dpkg-dev x11-utils desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
