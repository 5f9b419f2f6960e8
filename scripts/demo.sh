#!/usr/bin/env bash
# The demo: builds everything, walks through the data tools and a middleware
# session with freightdesk-cli (a request parcel, its wire frame, compressed
# forms, a pushed news item, remote SQL and ini), then starts a middleware
# server, serves the demo portal and starts the desktop client on both. Closing the client's window keeps it in
# the tray (or minimised); its tray menu item "退出" ends the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
# --with-upgrade also builds the client as version 1.3 and publishes it, signed, on the demo
# server: the running client announces it, downloads it and restarts into it.
upgrade=no
[ "${1:-}" = "--with-upgrade" ] && upgrade=yes
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target freightdesk-cli freightdesk-server freightdesk
cli=build/cli/freightdesk-cli
key=FreightDeskTransferKey
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/request.json" <<'JSON'
{"fields":[
  {"name":"SystemFlag","cipher":"Task_Request"},
  {"name":"TaskId","type":6,"attr":1,"value":107},
  {"name":"SessionId","type":7,"attr":1,"value":123456789012},
  {"name":"SQLCommand","type":34,"attr":1,"value":"insert into Table_installation values ('运价大全')"}
]}
JSON

echo "== request parcel, as JSON"
cat "$work/request.json"
"$cli" parcel encode --wire --key "$key" "$work/request.json" >"$work/request.wire"
echo "== its wire frame: $(wc -c <"$work/request.wire") bytes, starting"
head -c 64 "$work/request.wire" | od -A d -c | head -n 4
echo "== decoded again, enciphered fields shown under the transfer key"
"$cli" parcel decode --wire --key "$key" "$work/request.wire"

"$cli" parcel encode --key "$key" "$work/request.json" >"$work/request.img"
for mode in gzip lzo; do
    "$cli" compress --mode $mode <"$work/request.img" >"$work/request.$mode"
    "$cli" decompress --mode $mode <"$work/request.$mode" | cmp - "$work/request.img"
    echo "== $mode form: $(wc -c <"$work/request.img") -> $(wc -c <"$work/request.$mode") bytes, round trip ok"
done

echo "== the lenient JSON reader"
printf "{ModuleList:[{FileName:'a.exe'; FileType=>1, FileVersion:3,},] # upgrade list\n}" | "$cli" json

echo
echo "== a middleware session: server, listening client, a pushed news item"
build/server/freightdesk-server --addr-port 0 --msg-port 0 --task-port 0 --user demo:demo-password \
    --data "$work/server" --quiet >"$work/ports.json" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/ports.json" ] && break; sleep 0.1; done
cat "$work/ports.json"
port() { sed -E "s/.*\"$1\":([0-9]+).*/\1/" "$work/ports.json"; }
settings=(--host 127.0.0.1 --node china --addr-port "$(port addrPort)" --msg-port "$(port msgPort)"
          --task-port "$(port taskPort)" --user demo --password demo-password)
"$cli" connect --login "${settings[@]}"
"$cli" listen --login "${settings[@]}" >"$work/listen.out" &
listener=$!
sleep 1
build/server/freightdesk-server push-news --title "Rates up" --title-url https://portal.example/n/1 \
    --text "Shanghai - Rotterdam +5%" --text-url https://portal.example/n/1/full --data "$work/server"
sleep 1
kill $listener
echo "== what the listening client printed"
cat "$work/listen.out"

echo
echo "== remote SQL and a remote ini value"
mkdir -p "$work/server/upgradefiles"
printf '[ver]\nvernumber=1.3\n' >"$work/server/upgradefiles/kvrupgrade.ini"
"$cli" sql --target-node china --db hlx "${settings[@]}" \
    "insert into Table_installation(Computer,installation_time,ip,ver,oss,tgid) values('DEMO-PC','2026-12-13 09:00:00','127.0.0.1 ','1.201','Debian 12','demo')"
printf 'vernumber of upgradefiles\\kvrupgrade.ini: '
"$cli" ini-read --target-node china --file 'upgradefiles\kvrupgrade.ini' --section ver --key vernumber --default 0 \
    "${settings[@]}"

echo
echo "== the desktop client, its middleware server and the demo portal"
# The client runs from a folder of its own, where an upgrade may replace it.
install=build/demo-client
mkdir -p "$install/error"
cp build/app/freightdesk "$install/"
cp app/error/client_error.html "$install/error/"
# One file points both at each other: the client reads it beside its program, the server with
# --config. Its transfer key and password are made here, once, and never leave this machine.
deploy=$install/confing.ini
if ! grep -q '^\[middleware\]' "$deploy" 2>/dev/null; then
    hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
    # Added to what is there (the portal's section, a channel code), readable by this user only.
    touch "$deploy" && chmod 600 "$deploy"
    grep -q '^\[info\]' "$deploy" || printf '[info]\ncode=demo\n' >>"$deploy"
    cat >>"$deploy" <<INI
[middleware]
root_node_address=127.0.0.1
user_node_address=127.0.0.1
addressing_port=5880
msg_port=5882
task_port=5881
transfer_key=$(hex 7 | cut -c1-13)
user_id=admin
user_password=$(hex 10 | tr a-f A-F)
INI
fi
# The demo's publisher of upgrades; the client takes its public key from the same file.
keys=build/demo-keys
[ -f "$keys/publisher.key" ] || build/server/freightdesk-server keygen --out "$keys" >/dev/null
grep -q '^\[upgrade\]' "$deploy" || printf '[upgrade]\npublisher_key=%s\n' "$(cat "$keys/publisher.pub")" >>"$deploy"
mkdir -p build/demo-server
rm -rf build/demo-server/upgradefiles
if [ $upgrade = yes ]; then
    echo "== the client built again as version 1.3, and published on the demo server"
    cmake -S . -B build-upgrade -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFD_CLIENT_VERSION=1.3 \
        -DFD_TESTS=OFF -DFD_BENCH=OFF >/dev/null
    cmake --build build-upgrade --target freightdesk
    build/server/freightdesk-server publish --key "$keys/publisher.key" --version 1.3 build-upgrade/app/freightdesk \
        --data build/demo-server
    echo "Five seconds after it starts, the client announces version 1.3, downloads and checks it, and restarts into it."
fi
build/server/freightdesk-server --config "$deploy" --data build/demo-server --quiet >"$work/deployed.json" &
deployed=$!
scripts/serve-portal.py 8860 &
portal=$!
trap 'kill $portal $deployed $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/deployed.json" ] && break; sleep 0.1; done
if ! kill -0 $deployed 2>/dev/null; then
    echo "The middleware server did not start (is port 5880, 5881 or 5882 taken?)." >&2
    exit 1
fi
cat <<EOF2

The client connects to the server in the background. Push a news item to it from another terminal:
  build/server/freightdesk-server push-news --data build/demo-server --title "Shanghai - Rotterdam rates down 5%" \\
      --title-url https://portal.example/news/1 --text "40HC from 2150 USD, valid until the end of the month" \\
      --text-url https://portal.example/news/1/full
The row that records the installation (once per user):
  python3 -c 'import sqlite3; print(sqlite3.connect("build/demo-server/hlx.db").execute("select * from Table_installation").fetchall())'

EOF2
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No display here: the client needs a desktop session (the demo portal stays at http://127.0.0.1:8860" \
         "and the server on port 5880 until you press Ctrl+C)."
    wait $portal
fi
# Chromium will not run as root with its sandbox; an ordinary user keeps it.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
"$install/freightdesk"
