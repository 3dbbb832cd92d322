#!/usr/bin/env bash
# Several relays on one PostgreSQL against one relay: starts a throwaway
# cluster on a Unix socket, runs relay-throughput --shared with 1, 2 and 4
# relays in turn for ROUNDS rounds, stops the cluster, prints one table row.
#
#   bench/shared-postgres.sh RELAY-THROUGHPUT TARVINGO-RELAY SECONDS ROUNDS
set -euo pipefail
tool=$1 relay=$2 seconds=$3 rounds=$4
bin=$(pg_config --bindir 2>/dev/null || ls -d /usr/lib/postgresql/*/bin | tail -n1)
dir=$(mktemp -d /tmp/tarvingo-bench-pg.XXXXXX)
# The server refuses to run as root; its files belong to postgres then.
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$dir"
  as=(runuser -u postgres --)
fi
stop() {
  "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -w -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -A trust -U postgres >/dev/null
# fsync off: the figure is the relays' and the server's work, not a disk's.
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -w -l "$dir/log" \
  -o "-k $dir -c listen_addresses='' -c fsync=off" start >/dev/null
"${as[@]}" "$bin/createdb" -h "$dir" -U postgres bench
uri="postgresql:///bench?host=$dir&user=postgres"

declare -A rates
for _ in $(seq "$rounds"); do
  for n in 1 2 4; do
    rate=$("$tool" --shared "$relay" 100 "$seconds" "$n" "$uri" | sed -E 's/.*: ([0-9]+) requests\/s$/\1/')
    rates[$n]="${rates[$n]:-} $rate"
  done
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
one=$(echo "${rates[1]}" | median)
two=$(echo "${rates[2]}" | median)
four=$(echo "${rates[4]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "| Several relays on one PostgreSQL against one, requests/s (100 clients each from an address of its own, spread over the relays; median of $rounds rounds of $seconds s, 1, 2 and 4 relays in turn) | 2 relays $two, 4 relays $four | 1 relay $one | 2: $(ratio "$two" "$one"), 4: $(ratio "$four" "$one") |  |  | a PostgreSQL cluster of its own on a Unix socket, fsync off, on the same machine as the relays; rounds: 1 relay${rates[1]}; 2 relays${rates[2]}; 4 relays${rates[4]} |"
