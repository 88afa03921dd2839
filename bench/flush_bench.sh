#!/usr/bin/env bash
# Counts the disk flushes (fsync, fdatasync, sync_file_range) the program makes: idle for a
# while, then while it answers a number of phone requests. Every live section is off and the hub
# points at a closed port, so what is left is the bus: status.xml and the answers.
#   bench/flush_bench.sh [binary] [idle seconds] [requests]
# Needs strace. Prints the counts and the flushes per minute idle and per request.
set -euo pipefail
bin=${1:-build/tillvalelink}
idle=${2:-60}
requests=${3:-100}
command -v strace >/dev/null || { echo "flush_bench: strace is not installed" >&2; exit 2; }
bin=$(realpath "$bin")

dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
home=$dir/home appdata=$dir/appdata
game="$home/Documents/My Games/FarmingSimulator2025"
mkdir -p "$game/modSettings" "$game/mods" "$appdata/TillvaleLink"
cat >"$appdata/TillvaleLink/config.json" <<'EOF'
{ "hubURL": "http://127.0.0.1:1", "feeds": [], "weather": false, "alerts": false, "radar": false,
  "news": false, "noImportPictures": true, "aiOn": false, "videoOn": false }
EOF
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
closed=http://127.0.0.1:1

count() {  # count <strace output>: flush calls in it
  grep -cE '^[0-9]+ +(fsync|fdatasync|sync_file_range)\(' "$1" || true
}

HOME=$home APPDATA=$appdata TILLVALELINK_ADDR=127.0.0.1:$port TILLVALELINK_NWS=$closed \
  TILLVALELINK_RADAR=$closed/ TILLVALELINK_CLAUDE=$closed TILLVALELINK_OPENAI=$closed \
  TILLVALELINK_ARCHIVE=$closed \
  strace -f -qq -e trace=fsync,fdatasync,sync_file_range -o "$dir/trace" "$bin" --background \
  >"$dir/out" 2>&1 &
pid=$!
link=$(find "$game/modSettings" -maxdepth 3 -name link -type d 2>/dev/null | head -1)
for _ in $(seq 100); do
  link=$(find "$game/modSettings" -maxdepth 3 -name link -type d 2>/dev/null | head -1)
  [ -n "$link" ] && [ -f "$link/status.xml" ] && break
  sleep 0.1
done
[ -n "$link" ] || { echo "flush_bench: the program made no link folder" >&2; cat "$dir/out" >&2; exit 1; }
sleep 5  # start-up's own writes (settings, key) are not part of the idle figure
start=$(count "$dir/trace")
startup=$start
sleep "$idle"
idleFlushes=$(($(count "$dir/trace") - start))

start=$(count "$dir/trace")
mkdir -p "$link/outbox"
for i in $(seq "$requests"); do
  printf '<?xml version="1.0" encoding="utf-8"?>\n<req id="f%d" kind="stats"></req>\n' "$i" >"$link/outbox/f$i.part"
  mv "$link/outbox/f$i.part" "$link/outbox/f$i.xml"
done
for _ in $(seq 300); do
  [ "$(find "$link/inbox" -name 'f*.xml' 2>/dev/null | wc -l)" -ge "$requests" ] && break
  sleep 0.1
done
answered=$(find "$link/inbox" -name 'f*.xml' 2>/dev/null | wc -l)
requestFlushes=$(($(count "$dir/trace") - start))

echo "start-up: $startup flushes (the settings and the panel key, written once)"
echo "idle: $idleFlushes flushes in $idle s ($(python3 -c "print(round($idleFlushes * 60 / $idle, 1))") a minute)"
echo "requests: $answered of $requests answered, $requestFlushes flushes meanwhile ($(python3 -c "print(round($requestFlushes / max($answered, 1), 2))") a request)"
