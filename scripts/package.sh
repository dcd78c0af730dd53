#!/usr/bin/env bash
# Builds the Debian package brenvik-lekmora from a configured build folder
# (default build/, as scripts/build.sh leaves it) and checks it:
# lintian must report no error (warnings are shown), and the menu entry and
# the AppStream metadata, as the package installs them, must validate.
# appstreamcli runs with --no-net: CI has no network, so the screenshot and
# project addresses are checked for their form only.
#
#   bash scripts/package.sh [BUILD-FOLDER]     -> BUILD-FOLDER/brenvik-lekmora_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install-deps.sh

cmake --build "$build"
rm -f "$build"/brenvik-lekmora_*.deb
(cd "$build" && cpack -G DEB --config CPackConfig.cmake)
deb=$(ls "$build"/brenvik-lekmora_*.deb)

echo "== lintian $deb"
lintian --fail-on error --info "$deb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dpkg-deb -x "$deb" "$stage"
echo "== appstreamcli validate --no-net"
appstreamcli validate --no-net --pedantic "$stage"/usr/share/metainfo/*.metainfo.xml
echo "== desktop-file-validate"
desktop-file-validate "$stage"/usr/share/applications/*.desktop
echo "Package: $deb"
