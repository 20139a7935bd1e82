#!/usr/bin/env bash
# Soak run: starts the daemon on a free loopback port, runs the soak program
# against it, stops the daemon. Extra arguments go to soak
# (e.g. --viewers 500 --seconds 30).
#   BUILD_DIR   build directory holding rezozud and soak (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
daemon="$build/rezozud"
soak="$build/soak"
[[ -x "$daemon" && -x "$soak" ]] || { echo "build rezozud and soak first (in $build)" >&2; exit 2; }

# Room for a few thousand sockets in both processes.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

port="$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
out="$(mktemp)"
"$daemon" --host 127.0.0.1 --port "$port" >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q "canvas at" "$out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
  sleep 0.1
done
grep -q "canvas at" "$out" || { echo "daemon did not start" >&2; exit 1; }

status=0
"$soak" --port "$port" --pid "$pid" "$@" || status=$?
kill -0 "$pid" 2>/dev/null || { echo "daemon is gone" >&2; status=1; }
exit "$status"
