#!/usr/bin/env bash
# The idle cost of a client that holds a logged-in session and has nothing to
# do: `freightdesk-cli listen --login` against a local freightdesk-server,
# measured over a minute (FD_IDLE_SECONDS) after it has settled. Prints the
# share of one core it used and how often its threads woke up, and the same
# for `sleep` over the same time as the peer: what no work at all costs.
# Usage: bench/idle-cost.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
seconds="${FD_IDLE_SECONDS:-60}"
data="$(mktemp -d)"
trap 'kill $server $listener $peer 2>/dev/null || true; rm -rf "$data"' EXIT

coproc SERVER { exec "$build/server/freightdesk-server" --addr-port 0 --msg-port 0 --task-port 0 \
    --user admin:secret --data "$data" --quiet; }
server=$SERVER_PID
read -r ports <&"${SERVER[0]}"
port() { python3 -c "import json,sys; print(json.loads(sys.argv[1])['$1'])" "$ports"; }

"$build/cli/freightdesk-cli" listen --login --host 127.0.0.1 --node china --user admin --password secret \
    --addr-port "$(port addrPort)" --msg-port "$(port msgPort)" --task-port "$(port taskPort)" > /dev/null &
listener=$!
sleep "$((seconds + 30))" &
peer=$!
sleep 5 # connected, logged in, the first heartbeat and the pooled task socket of the login behind it

# CPU ticks (user + system) and context switches (each a wake-up) of a process and all its threads.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
report() { # name, ticks before, ticks after, switches before, switches after
    python3 -c "
import os, sys
name, t0, t1, s0, s1, secs = sys.argv[1], *map(int, sys.argv[2:7])
hz = os.sysconf('SC_CLK_TCK')
print(f'{name:34} {100.0 * (t1 - t0) / hz / secs:6.3f} % of a core   {(s1 - s0) / secs:7.2f} wake-ups/s')
" "$@" "$seconds"
}
t0=$(ticks $listener); s0=$(switches $listener); p0=$(ticks $peer); q0=$(switches $peer)
sleep "$seconds"
t1=$(ticks $listener); s1=$(switches $listener); p1=$(ticks $peer); q1=$(switches $peer)
report "listen --login (idle session)" "$t0" "$t1" "$s0" "$s1"
report "peer: sleep" "$p0" "$p1" "$q0" "$q1"
