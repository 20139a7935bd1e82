#!/usr/bin/env bash
# Runs the fan-out cases against rezozud and against a plain Node `ws` relay,
# one after the other, then the newcomer-sync and crowd-churn cases against
# rezozud, and prints one table with the ratios.
# Loopback only; every server is started fresh per case and stopped after it.
# Usage: bench/run.sh [build-dir] [seconds-per-case]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
ninja -C "$build" rezozud loadgen >/dev/null
[[ -d bench/node_modules/ws ]] || (cd bench && npm ci --no-audit --no-fund --loglevel=error)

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

stop_server() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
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
        result["$kind/$name"]=$("$build/loadgen" --port "$port" --pid "$pid" --seconds "$secs" \
            --label "$kind/$name" $args 2>/dev/null) || true
        stop_server "$pid"
        echo "${result[$kind/$name]}" >&2
    done
done

port=$(free_port)
pid=$(start_server rezozud "$port")
sync_line=$("$build/loadgen" --mode sync --port "$port" --label rezozud/sync 2>/dev/null) || true
stop_server "$pid"
echo "$sync_line" >&2

port=$(free_port)
pid=$(start_server rezozud "$port")
churn_line=$("$build/loadgen" --mode churn --viewers 2000 --port "$port" --pid "$pid" \
    --label rezozud/churn 2>/dev/null) || true
stop_server "$pid"
echo "$churn_line" >&2

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.1f", a / b; else printf "-" }'; }

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, loopback, ${secs} s per case"
printf '%-11s %-8s %12s %9s %9s %9s %9s %8s %7s\n' case server deliv/s complete p50_ms p99_ms max_ms KB/conn cpu_s
for c in "${cases[@]}"; do
    name=${c%% *}
    for kind in rezozud node; do
        r=${result[$kind/$name]:-}
        printf '%-11s %-8s %12s %9s %9s %9s %9s %8s %7s\n' "$name" "$kind" \
            "$(field "$r" deliveries_per_s)" "$(field "$r" complete)" "$(field "$r" p50_ms)" \
            "$(field "$r" p99_ms)" "$(field "$r" max_ms)" "$(field "$r" kb_per_conn)" "$(field "$r" cpu_s)"
    done
done
echo
echo "rezozud / node:"
for c in "${cases[@]}"; do
    name=${c%% *}
    r=${result[rezozud/$name]:-}
    n=${result[node/$name]:-}
    printf '  %-11s deliveries/s x%s   p50 %s ms vs %s ms (node %sx slower)\n' "$name" \
        "$(ratio "$(field "$r" deliveries_per_s)" "$(field "$n" deliveries_per_s)")" \
        "$(field "$r" p50_ms)" "$(field "$n" p50_ms)" \
        "$(ratio "$(field "$n" p50_ms)" "$(field "$r" p50_ms)")"
done
echo
echo "newcomer sync (10000 records, 500 panels): median $(field "$sync_line" median_ms) ms," \
     "min $(field "$sync_line" min_ms) ms, max $(field "$sync_line" max_ms) ms"
echo "2000 viewers arriving / leaving at once: longest chat round trip" \
     "$(field "$churn_line" join_rtt_max_ms) / $(field "$churn_line" leave_rtt_max_ms) ms," \
     "lists exact after $(field "$churn_line" join_s) / $(field "$churn_line" leave_s) s," \
     "peak RSS $(field "$churn_line" rss_peak_kb) kB"
