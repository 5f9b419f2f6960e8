#!/usr/bin/env bash
# Starts a throw-away PostgreSQL server on loopback for the tests and prints the
# connection string they take through FD_TEST_POSTGRES. Usage:
#   export FD_TEST_POSTGRES="$(scripts/start-postgres.sh)"      (stop: scripts/start-postgres.sh --stop)
set -euo pipefail
dir="${FD_PG_DIR:-/tmp/freightdesk-pg}"
port="${FD_PG_PORT:-55432}"
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
as_postgres() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ "${1:-}" = "--stop" ]; then
    as_postgres "$bin/pg_ctl" -D "$dir" -m fast stop >/dev/null 2>&1 || true
    exit 0
fi
if [ ! -f "$dir/PG_VERSION" ]; then
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    as_postgres "$bin/initdb" -D "$dir" -A trust -U postgres >/dev/null
fi
if ! as_postgres "$bin/pg_ctl" -D "$dir" status >/dev/null 2>&1; then
    as_postgres "$bin/pg_ctl" -D "$dir" -l "$dir/server.log" -w \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir" start >/dev/null
fi
echo "host=127.0.0.1 port=$port user=postgres dbname=postgres"
