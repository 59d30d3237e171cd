#!/usr/bin/env bash
# Builds the Debian package: the package preset (release, prefix /usr, no
# tests), then cpack. Prints the path of the .deb on its last line. Needs
# what `scripts/install-deps.sh test` installs for packaging (dpkg-dev, file).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset package >/dev/null
cmake --build --preset package
rm -f build/package/package/larkpost_*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/package/larkpost_*.deb
