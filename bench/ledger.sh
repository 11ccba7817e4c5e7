#!/usr/bin/env bash
# The line's ledger against a PostgreSQL server of the benchmark's own: rows
# written per second (a batch of rows kept on this machine, written one by
# one as a station writes them when the database comes back), and what
# --ledger adds to a station's time per board, against the same station
# with a JSON log only. Skipped, saying so, where no server is installed.
#   bench/ledger.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
dfu=$build/bin/oskadi-dfu
sim=$build/bin/oskadi-dfusim
initdb=$(ls -d /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -n1 || true)
if [ -z "$initdb" ]; then echo "ledger: skipped, no PostgreSQL server is installed"; exit 0; fi
"$dfu" ledger --ledger x --pending 2>&1 |
  grep -q 'this build has no ledger' && { echo "ledger: skipped, this build has no ledger"; exit 0; }
pgbin=$(dirname "$initdb")
work=$(mktemp -d)
chmod 711 "$work"
pg=$work/pg
mkdir "$pg"
as_server=()
if [ "$(id -u)" -eq 0 ]; then  # the server refuses to run as root
  chown postgres "$pg"
  as_server=(runuser -u postgres --)
fi
port=$(( 20000 + RANDOM % 20000 ))
stop() {
  "${as_server[@]}" "$pgbin/pg_ctl" -D "$pg/data" -w -m fast stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
"${as_server[@]}" "$initdb" -D "$pg/data" -U oskadi --auth-local=trust --no-sync >/dev/null 2>&1
"${as_server[@]}" "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/log" -w \
  -o "-k $pg -p $port -c listen_addresses= -c fsync=off" start >/dev/null
"$pgbin/psql" -X -q -d "host=$pg port=$port user=oskadi dbname=postgres" -c "CREATE DATABASE line"
conn="host=$pg port=$port user=oskadi dbname=line"
export XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$dfu" ledger --ledger "$conn" --pending 2>/dev/null  # the tables, and the pending file's folder

now() { echo "${EPOCHREALTIME/./}"; }

# Rows per second: N rows wait on this machine; opening the ledger writes them.
rows=5000
pending=$XDG_STATE_HOME/oskadi-flash/ledger-pending.txt
for i in $(seq "$rows"); do
  printf 'R bench%06d {"time":"2026-12-13T08:00:00Z","serial":"3677375A%04d","result":"ok","seconds":1.0}\n' "$i" "$i"
done >"$pending"
start=$(now)
"$dfu" ledger --ledger "$conn" --pending 2>/dev/null
end=$(now)
start0=$(now)
"$dfu" ledger --ledger "$conn" --pending 2>/dev/null
end0=$(now)
written=$("$pgbin/psql" -X -A -t -d "$conn" -c "SELECT count(*) FROM oskadi_boards")
[ "$written" -eq "$rows" ] || { echo "ledger: $written rows written of $rows" >&2; exit 1; }
awk -v n="$rows" -v t="$(( (end - start) - (end0 - start0) ))" \
  'BEGIN { printf "ledger: %d rows written in %.2f s: %.0f rows per second\n", n, t / 1e6, n / (t / 1e6) }'

awk -v t="$(( end0 - start0 ))" 'BEGIN { printf "ledger: opening it (connection, schema check) with nothing waiting %.1f ms\n", t / 1e3 }'

# The station with --ledger against the station with a JSON log only: the
# same boards, zero device time, so that only the station's own work counts.
# The time per board is the slope between a short and a long run, so that
# what a run costs once (the process, the connection) is left out of it.
head -c $((64 << 10)) /dev/urandom >"$work/fw.bin"
"$dfu" pack --vid 0x0483 --pid 0xDF11 --version 0x2200 --element "0x08000000=$work/fw.bin" -o "$work/fw.dfu"
station() {  # station BOARDS ARGS...: the microseconds of one run
  local boards=$1 s e out
  shift
  rm -f "$work/log.jsonl"
  s=$(now)
  out=$("$sim" --devices "$boards" --timing zero -- "$dfu" station --count "$boards" --log "$work/log.jsonl" "$@" \
    "$work/fw.dfu") || { echo "station failed" >&2; echo "$out" >&2; exit 1; }
  e=$(now)
  [ "$(grep -c ': ok: ' <<<"$out")" -eq "$boards" ] || { echo "not every board succeeded" >&2; echo "$out" >&2; exit 1; }
  echo $(( e - s ))
}
few=8 many=32
# Interleaved, the least of 5 of each: a busy machine slows all four alike.
plain_few= plain_many= ledger_few= ledger_many=
least() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
for _ in 1 2 3 4 5; do
  plain_few=$(least "$plain_few" "$(station $few)")
  ledger_few=$(least "$ledger_few" "$(station $few --ledger "$conn")")
  plain_many=$(least "$plain_many" "$(station $many)")
  ledger_many=$(least "$ledger_many" "$(station $many --ledger "$conn")")
done
awk -v pf="$plain_few" -v pm="$plain_many" -v lf="$ledger_few" -v lm="$ledger_many" -v f="$few" -v m="$many" 'BEGIN {
  p = (pm - pf) / (m - f); l = (lm - lf) / (m - f)
  printf "station at zero device time, %d and %d boards: JSON log only %.3f s and %.3f s, with --ledger %.3f s and %.3f s\n", f, m, pf / 1e6, pm / 1e6, lf / 1e6, lm / 1e6
  printf "station time per board: JSON log only %.1f ms, with --ledger %.1f ms\n", p / 1e3, l / 1e3
  r = l / p
  printf "time ratio per board station with --ledger / with a JSON log only = %.3f (target <= 1.05): %s\n", r, r <= 1.05 ? "met" : "NOT met" }'
