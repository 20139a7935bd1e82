#!/usr/bin/env bash
# Installs what building and testing need, from Debian's archive and the npm
# registry, skipping whatever is already there. Usage: scripts/setup.sh [--tests]
set -euo pipefail
cd "$(dirname "$0")/.."

want=(g++ cmake ninja-build pkg-config libboost1.81-all-dev nlohmann-json3-dev libsqlite3-dev
      libgtest-dev nodejs npm)
if [[ "${1:-}" == "--tests" ]]; then
    want+=(chromium clang libclang-rt-14-dev sqlite3)
fi

missing=()
for p in "${want[@]}"; do
    # npm ships inside some nodejs builds; a working npm counts.
    if [[ "$p" == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
    if [[ "$p" == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The web client's packages, reinstalled only when the lock file changed.
if [[ -f web/package-lock.json ]]; then
    stamp=web/node_modules/.lock-stamp
    if [[ ! -f "$stamp" ]] || ! cmp -s web/package-lock.json "$stamp"; then
        (cd web && npm ci --no-audit --no-fund --loglevel=error)
        cp web/package-lock.json "$stamp"
    fi
fi
