#!/usr/bin/env bash
# Installs the Debian packages the project needs, when missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libfltk1.3-dev
  xvfb xauth x11-utils xdotool xclip imagemagick
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 wine64 wine
  dpkg-dev file lintian man-db zip
  ser2net
  libsqlite3-dev libpq-dev postgresql
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
