#!/usr/bin/env bash
# How a freightdesk-server node holds up under many clients: N message-port
# sessions (memory, CPU at rest), a push to all of them, C task connections
# inserting rows into an SQLite and a PostgreSQL database beside pgbench doing
# the same straight into PostgreSQL, and a 5 s statement while the sessions go
# on. Builds nothing; runs bench/server-load from BUILD_DIR against nodes it
# starts, and a throw-away PostgreSQL of its own. Prints each result as a JSON
# line, then a markdown table.
# Usage: bench/server-scale.sh [BUILD_DIR]
# Environment: FD_SCALE_SESSIONS (10000), FD_SCALE_CONNECTIONS (64), FD_SCALE_SECONDS (10),
# FD_PG_DIR and FD_PG_PORT (/tmp/freightdesk-pg-scale, 55433: apart from the tests' database).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
sessions="${FD_SCALE_SESSIONS:-10000}"
connections="${FD_SCALE_CONNECTIONS:-64}"
seconds="${FD_SCALE_SECONDS:-10}"
export FD_PG_DIR="${FD_PG_DIR:-/tmp/freightdesk-pg-scale}"
export FD_PG_PORT="${FD_PG_PORT:-55433}"
server_bin="$PWD/$build/server/freightdesk-server"
load="$PWD/$build/bench/server-load"
work="$(mktemp -d)"
results="$work/results.jsonl"
server=""

stop_node() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
        server=""
    fi
}
trap 'stop_node; scripts/start-postgres.sh --stop; rm -rf "$work"' EXIT

# Each client socket is a descriptor on both sides; the node raises its own limit to the hard one.
ulimit -n "$(ulimit -Hn)"

cat > "$work/node.ini" <<EOF
[users]
admin=secret
[limits]
connections_per_address=$((sessions + 1000))
unauthenticated_connections=4096
EOF

# Starts a node on ports of the system's choosing with the extra flags given; sets server, data,
# msg_port, task_port.
start_node() {
    data="$(mktemp -d "$work/node.XXXX")"
    coproc NODE { exec "$server_bin" --config "$work/node.ini" --addr-port 0 --msg-port 0 --task-port 0 \
        --data "$data" --quiet "$@" 2>"$data/stderr"; }
    server=$NODE_PID
    read -r ports <&"${NODE[0]}"
    msg_port=$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['msgPort'])" "$ports")
    task_port=$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['taskPort'])" "$ports")
    echo "node: $ports" >&2
}

run() { # mode arguments...
    "$load" "$@" | tee -a "$results"
}

conninfo="$(scripts/start-postgres.sh)"
psql -q "$conninfo" -c "drop table if exists Table_installation" \
    -c "create table Table_installation(Computer text, installation_time text, ip text, ver text, oss text, tgid text)"

start_node
run sessions "$sessions" --msg-port "$msg_port" --server-pid "$server" --settle 10 --measure 30
run push-all "$sessions" --msg-port "$msg_port" --server-bin "$server_bin" --data "$data" --rounds 3
run inserts "$connections" "$seconds" --task-port "$task_port" --label sqlite
stop_node

start_node --database "hlx=postgres:$conninfo"
run inserts "$connections" "$seconds" --task-port "$task_port" --label postgres
stop_node

# A statement that takes its time is no client's: the database is opened to all for it.
start_node --database "hlx=postgres:$conninfo" --database-allow hlx=all
run slow-statement "$sessions" --msg-port "$msg_port" --task-port "$task_port" --server-bin "$server_bin" \
    --data "$data" --statement "select pg_sleep(5)"
node_stats="$("$server_bin" stats --data "$data")"
echo "stats: $node_stats"
stop_node

# The same node with as many task workers as the peer has connections: what the pool's width costs.
wide_workers="${FD_SCALE_WIDE_WORKERS:-16}"
printf '[server]\ntask_workers=%s\n' "$wide_workers" >> "$work/node.ini"
start_node --database "hlx=postgres:$conninfo"
run inserts "$connections" "$seconds" --task-port "$task_port" --label "postgres-$wide_workers-workers"
stop_node

# The peer: the same row inserted straight into PostgreSQL over as many connections, and over as
# many as the node has task workers (each holds one database connection).
echo "insert into Table_installation(Computer) values ('x');" > "$work/insert.sql"
workers=$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['pool']['workers'])" "$node_stats")
for clients in "$connections" "$workers"; do
    pgbench -n -c "$clients" -j "$((clients < 2 ? clients : 2))" -T "$seconds" -f "$work/insert.sql" "$conninfo" \
        > "$work/pgbench.txt" 2>&1
    python3 - "$work/pgbench.txt" "$clients" "$seconds" >> "$results" <<'EOF'
import json, re, sys
text = open(sys.argv[1]).read()
tps = float(re.search(r"tps = ([0-9.]+) \(without initial connection time\)", text).group(1))
print(json.dumps({"mode": "pgbench", "connections": int(sys.argv[2]), "seconds": float(sys.argv[3]),
                  "insertsPerSecond": round(tps, 1)}))
EOF
    tail -n 1 "$results"
done

python3 - "$results" <<'EOF'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
def one(mode, label=None):
    return next(r for r in rows if r["mode"] == mode and (label is None or r.get("label") == label))
s, p, slow = one("sessions"), one("push-all"), one("slow-statement")
lite, pg = one("inserts", "sqlite"), one("inserts", "postgres")
wide = next(r for r in rows if r.get("label", "").startswith("postgres-"))
direct, narrow = [r for r in rows if r["mode"] == "pgbench"]
push = p["push"]
reached = sum(r["reached"] for r in p["rounds"])
of = sum(r["of"] for r in p["rounds"])
hb, hb0, hbp = slow["heartbeatDuring"], slow["heartbeatBefore"], slow["heartbeatDuringPush"]
pd, pb = slow["pushDuring"], slow["pushBefore"]
print()
print("| figure | target | result |")
print("|---|---|---|")
print(f"| sessions logged in | {s['sessions']} | {s['loggedIn']} in {s['loginSeconds']} s |")
print(f"| server RSS before, after | — | {s['rssBeforeKiB'] / 1024:.1f} MiB, {s['rssAfterKiB'] / 1024:.1f} MiB |")
print(f"| memory per session | — | {s['kibPerSession']:.1f} KiB |")
print(f"| server CPU at rest ({s['heartbeatsPerSecond']:.0f} heartbeats/s), {s['measureSeconds']:.0f} s "
      f"| — | {s['serverCpuPercentOfCore']:.2f} % of a core |")
print(f"| push to all, from the command: p50 / p99 / max ({len(p['rounds'])} rounds) | all within 2 s "
      f"| {push['p50Ms']:.0f} / {push['p99Ms']:.0f} / {push['maxMs']:.0f} ms, {reached} of {of} |")
print(f"| inserts/s, {lite['connections']} task connections, SQLite node | — | {lite['insertsPerSecond']:.0f} |")
print(f"| inserts/s, {pg['connections']} task connections, PostgreSQL node | — | {pg['insertsPerSecond']:.0f} |")
print(f"| inserts/s, pgbench, {direct['connections']} connections straight to PostgreSQL | — "
      f"| {direct['insertsPerSecond']:.0f} |")
print(f"| ratio PostgreSQL node / direct | — | {pg['insertsPerSecond'] / direct['insertsPerSecond']:.2f} |")
print(f"| inserts/s, PostgreSQL node with {wide['label'].split('-')[1]} task workers | — "
      f"| {wide['insertsPerSecond']:.0f} (node / direct: {wide['insertsPerSecond'] / direct['insertsPerSecond']:.2f}) |")
print(f"| inserts/s, pgbench, {narrow['connections']} connections (the node's task workers) | — "
      f"| {narrow['insertsPerSecond']:.0f} (node / this: {pg['insertsPerSecond'] / narrow['insertsPerSecond']:.2f}) |")
print(f"| heartbeat round trip during `{slow['statement']}` ({slow['statementSeconds']} s), "
      f"outside the push: p99 / max "
      f"| ≤ 50 ms | {hb['p99Ms']:.1f} / {hb['maxMs']:.1f} ms ({hb['count']} heartbeats; before: "
      f"{hb0['p99Ms']:.1f} / {hb0['maxMs']:.1f} ms) |")
print(f"| heartbeat round trip while the push goes out during the statement: p99 / max | — "
      f"| {hbp['p99Ms']:.0f} / {hbp['maxMs']:.0f} ms ({hbp['count']} heartbeats) |")
print(f"| push during the statement: p50 / max | ≤ 50 ms later than before "
      f"| {pd['p50Ms']:.0f} / {pd['maxMs']:.0f} ms (before: {pb['p50Ms']:.0f} / {pb['maxMs']:.0f} ms) |")
EOF
