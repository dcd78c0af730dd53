#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get only adds what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev libgl-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev rapidjson-dev libpugixml-dev libicu-dev
  libcpp-httplib-dev libcli11-dev
  # nginx also serves the tests' static ranges; wrk and GNU time the benchmarks
  libboost-dev nginx wrk curl time
  fonts-dejavu-core fonts-liberation2 fonts-wine xvfb xauth
  clang-14 libclang-rt-14-dev
  # the Debian package and its checks (scripts/package.sh)
  lintian appstream desktop-file-utils help2man locales dpkg-dev
  # screenshots of the installed window (scripts/try-package.sh); the
  # fresh-start test types into the real window and reads its pixels
  x11-apps x11-utils imagemagick xdotool
  # what a screen reader reads of the window (scripts/check-accessibility.sh)
  at-spi2-core python3-pyatspi dbus-x11
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
