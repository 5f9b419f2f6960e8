#!/usr/bin/env bash
# Installs the built packages on this machine, checks what an operator and a
# user meet (the programs answer --version, the service's user and data folder,
# the settings file closed to others, the menu entry), and purges them again.
# Runs as root or through sudo. Usage: scripts/check-packages.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build-package}")"
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
fail() { echo "check-packages: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "$build"/freightdesk-server_*.deb "$build"/freightdesk_*.deb \
    >/dev/null
trap '"${sudo[@]}" apt-get purge -y -qq freightdesk freightdesk-server >/dev/null' EXIT

for program in freightdesk freightdesk-server freightdesk-cli; do
    version="$("/usr/bin/$program" --version)"
    [ "$version" = "$program 1.201" ] || fail "$program --version said: $version"
    "/usr/bin/$program" --help >/dev/null || fail "$program --help failed"
done
getent passwd freightdesk >/dev/null || fail "no system user freightdesk"
[ "$(stat -c %U /var/lib/freightdesk-server)" = freightdesk ] || fail "the data folder is not the service's"
[ "$(stat -c %a /etc/freightdesk-server/server.ini)" = 640 ] || fail "the settings file is open to others"
[ -f /usr/share/applications/freightdesk.desktop ] || fail "no menu entry"
# The service's command line works: the server starts as its user on its data and answers.
"${sudo[@]}" runuser -u freightdesk -- /usr/bin/freightdesk-server --config /etc/freightdesk-server/server.ini \
    --data /var/lib/freightdesk-server --addr-port 0 --msg-port 0 --task-port 0 --quiet >"$build/ports.json" 2>/dev/null &
server=$!
for _ in $(seq 50); do [ -s "$build/ports.json" ] && break; sleep 0.1; done
kill $server
grep -q '"addrPort"' "$build/ports.json" || fail "the service's command line did not start the server"
# The service is hardened as far as it still runs: systemd's rating of its exposure, at most 2.0.
rating="$(systemd-analyze security --offline=yes /lib/systemd/system/freightdesk-server.service 2>&1 |
    sed -n 's/.*Overall exposure level for freightdesk-server.service: \([0-9.]*\).*/\1/p')"
[ -n "$rating" ] || fail "systemd-analyze gave no rating of the service"
echo "check-packages: the service's exposure is rated $rating (at most 2.0)"
awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "the service is exposed more than 2.0: $rating"
echo "check-packages: installed, checked and purged"
