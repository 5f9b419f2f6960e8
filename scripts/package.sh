#!/usr/bin/env bash
# Builds the Debian packages (freightdesk and freightdesk-server) with the
# distribution's hardening flags, and checks them with lintian: no error and no
# warning at its default level. Usage: scripts/package.sh [BUILD_DIR [CMAKE_OPTION...]]; the
# packages land in BUILD_DIR (default build-package), and the options (the deployment's
# -DFD_CLIENT_SERVER_HOST=… and the rest) go to CMake after the defaults, which they may override:
# the test command builds its ordinary build, tests included, this way and packs that.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-package}"
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFD_TESTS=OFF -DFD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null
cmake --build "$build" -j "${FD_JOBS:-$(nproc)}"
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
for package in "$build"/*.deb; do
    echo "== $(basename "$package")"
    dpkg-deb --info "$package" | sed -n '/Package:/,/Description:/p'
done
# Errors and warnings fail; the tags of lower levels only inform.
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$build"/*.deb
echo "lintian: clean"
