#!/usr/bin/env bash
# Runs the fan-out cases against rezozud and against a plain Node `ws` relay,
# one after the other, and prints both figures and their ratios.
# Loopback only; every server is started fresh per case and stopped after it.
# Usage: bench/run.sh [build-dir] [seconds-per-case]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
ninja -C "$build" rezozud loadgen >/dev/null
[[ -d bench/node_modules ]] || (cd bench && npm ci --no-audit --no-fund --loglevel=error)

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

start_server() {  # kind port -> pid
    local kind=$1 port=$2
    if [[ $kind == rezozud ]]; then
        "$build/rezozud" --port "$port" >/dev/null 2>&1 &
    else
        node bench/node_relay.mjs "$port" >/dev/null 2>&1 &
    fi
    local pid=$!
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
        sleep 0.05
    done
    echo "$pid"
}

cases=(
  "v1000_r100 --viewers 1000 --rate 100"
  "v1000_max --viewers 1000 --rate 0"
  "v100_r100 --viewers 100 --rate 100"
  "video_v100 --mode video --viewers 100 --fps 30 --size 100000"
)
declare -A result
for kind in rezozud node; do
    for c in "${cases[@]}"; do
        name=${c%% *}
        args=${c#* }
        port=$(free_port)
        pid=$(start_server "$kind" "$port")
        line=$("$build/loadgen" --port "$port" --pid "$pid" --seconds "$secs" --label "$kind/$name" $args)
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        echo "$line"
        result["$kind/$name"]="$line"
    done
done

port=$(free_port)
pid=$(start_server rezozud "$port")
"$build/loadgen" --mode sync --port "$port" --label rezozud/sync
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
echo
echo "ratios (rezozud / node):"
for c in "${cases[@]}"; do
    name=${c%% *}
    r=${result[rezozud/$name]}
    n=${result[node/$name]}
    printf '  %-12s deliveries/s x%.1f   p50 %s ms vs %s ms   complete %s vs %s\n' "$name" \
        "$(echo "$(field "$r" deliveries_per_s) / $(field "$n" deliveries_per_s)" | bc -l)" \
        "$(field "$r" p50_ms)" "$(field "$n" p50_ms)" "$(field "$r" complete)" "$(field "$n" complete)"
done
