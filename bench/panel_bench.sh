#!/usr/bin/env bash
# Requests per second and latency of /api/status on loopback, measured with wrk against the real
# program started in background mode with a throw-away settings folder and home.
# Usage: bench/panel_bench.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
bin="$build/tillvalelink"
[ -x "$bin" ] || { echo "panel_bench: build the program first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "panel_bench: wrk is missing (scripts/setup installs it)" >&2; exit 1; }

tmp="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
mkdir -p "$tmp/appdata/TillvaleLink" "$tmp/home/Documents/My Games/FarmingSimulator2025/modSettings"
# Nothing outside: the hub and every service point at a closed port.
printf '{"hubURL":"http://127.0.0.1:1","feeds":[]}\n' >"$tmp/appdata/TillvaleLink/config.json"
dead="http://127.0.0.1:1"
env -i PATH="$PATH" APPDATA="$tmp/appdata" HOME="$tmp/home" TILLVALELINK_ADDR="127.0.0.1:$port" \
  TILLVALELINK_NWS="$dead" TILLVALELINK_RADAR="$dead/" TILLVALELINK_CLAUDE="$dead" TILLVALELINK_OPENAI="$dead" \
  TILLVALELINK_ARCHIVE="$dead" "$bin" --background &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

url="http://127.0.0.1:$port/api/status"
key_file="$tmp/appdata/TillvaleLink/panel.key"
# The throw-away key of this run, in the header tools send (wrk takes headers only as arguments).
for _ in $(seq 100); do
  [ -s "$key_file" ] && printf 'Authorization: Bearer %s\n' "$(cat "$key_file")" | curl -fs -o /dev/null -H @- "$url" && break
  sleep 0.1
done
auth="Authorization: Bearer $(cat "$key_file")"
size="$(printf '%s\n' "$auth" | curl -fs -H @- "$url" | wc -c)"
echo "panel_bench: GET /api/status, $size bytes per answer, ${secs}s per run"

run() {  # threads connections label
  local out
  out="$(wrk -t"$1" -c"$2" -d"${secs}s" --latency -H "$auth" "$url")"
  local rps lat50 lat99
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  lat50="$(awk '$1=="50%" {print $2}' <<<"$out")"
  lat99="$(awk '$1=="99%" {print $2}' <<<"$out")"
  printf '  %-28s %10s req/s   p50 %8s   p99 %8s\n' "$3" "$rps" "$lat50" "$lat99"
  grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' || true
}
run 1 1 "1 connection (keep-alive)"
run 2 16 "16 connections"
run 2 64 "64 connections"
rss="$(awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status")"
echo "  program resident memory after the runs: $rss"
