#!/usr/bin/env bash
# Installs the Debian packages that the build, tests, benchmarks and fuzzers need.
# Idempotent: packages already present are left alone. Runs as root or through sudo.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    qt6-base-dev zlib1g-dev liblzo2-dev libssl-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev libpq-dev postgresql
    qt6-webengine-dev libqt6webenginecore6-bin fonts-wqy-microhei xvfb xauth trayer python3
    python3-lzo # the LZO peer of bench/data-tools.py
    lintian # checks the Debian packages
    openssl # an independent check of the certificates and TLS the server makes
    systemd # systemd-analyze rates the service's hardening
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
    sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
