#!/usr/bin/env bash
# The idle cost of the desktop client connected to its middleware server with
# nothing to do: the client and its browser's processes, on a virtual display,
# measured over a minute (FD_IDLE_SECONDS) after it has settled, beside
# `sleep` over the same time as the peer. Also runs bench/popup_latency.
# Usage: bench/client-idle.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
seconds="${FD_IDLE_SECONDS:-60}"
work="$(mktemp -d)"
trap 'kill $server $client $peer $display 2>/dev/null || true; rm -rf "$work"' EXIT

# The client reads confing.ini beside its program: a copy of the program gets one of its own.
mkdir -p "$work/app/error" "$work/data"
cp "$build/app/freightdesk" "$work/app/"
cp app/error/client_error.html "$work/app/error/"
cat >"$work/app/confing.ini" <<INI
[middleware]
addressing_port=0
transfer_key=0a1b2c3d4e5f6
user_id=admin
user_password=0F1E2D3C4B5A69788796
INI
coproc SERVER { exec "$build/server/freightdesk-server" --config "$work/app/confing.ini" --addr-port 0 \
    --msg-port 0 --task-port 0 --data "$work/data" --quiet; }
server=$SERVER_PID
read -r ports <&"${SERVER[0]}"
port() { python3 -c "import json,sys; print(json.loads(sys.argv[1])['$1'])" "$ports"; }
cat >>"$work/app/confing.ini" <<INI
addressing_port=$(port addrPort)
msg_port=$(port msgPort)
task_port=$(port taskPort)
INI
sed -i '0,/^addressing_port=0$/{/^addressing_port=0$/d}' "$work/app/confing.ini"

Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
display=$!
sleep 1
export QTWEBENGINE_DISABLE_SANDBOX=1 XDG_CONFIG_HOME="$work/config"
DISPLAY=:97 "$work/app/freightdesk" >/dev/null 2>&1 &
client=$!
sleep "$((seconds + 60))" &
peer=$!
sleep 20 # connected, the install recorded, the portal page loaded

# CPU ticks (user + system) of the client and every process it started (the browser's).
family() { echo "$client" $(pgrep -P "$client" || true) $(for p in $(pgrep -P "$client" || true); do pgrep -P "$p" || true; done); }
ticks() { local n=0; for p in $(family); do n=$((n + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo $n; }
t0=$(ticks); p0=$(awk '{print $14 + $15}' /proc/$peer/stat)
sleep "$seconds"
t1=$(ticks); p1=$(awk '{print $14 + $15}' /proc/$peer/stat)
hz=$(getconf CLK_TCK)
python3 -c "
import sys
t0, t1, p0, p1, hz, secs = map(int, sys.argv[1:])
print(f'client and its browser, connected, idle  {100.0 * (t1 - t0) / hz / secs:6.3f} % of a core')
print(f'peer: sleep                              {100.0 * (p1 - p0) / hz / secs:6.3f} % of a core')
" "$t0" "$t1" "$p0" "$p1" "$hz" "$seconds"
python3 -c "import sqlite3,sys; print('install rows:', sqlite3.connect(sys.argv[1]).execute('select count(*) from Table_installation').fetchone()[0])" "$work/data/hlx.db"
DISPLAY=:97 "$build/bench/popup_latency" 2>/dev/null
