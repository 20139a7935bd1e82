#!/usr/bin/env bash
# Checks that every folder under src/ includes only what its layer may:
#   core    <- core
#   queue   <- core, queue                           (no Asio, no Beast)
#   hub     <- core, queue, hub                      (no Asio, no Beast)
#   ws      <- core, queue, ws
#   server  <- core, queue, hub, ws, server
#   hosting <- core, queue, hub, ws, server, hosting
# and that no source includes a private ("detail") header of Boost.
# Prints each include against the rules and fails when there is one.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A allowed=(
  [core]="core"
  [queue]="core queue"
  [hub]="core queue hub"
  [ws]="core queue ws"
  [server]="core queue hub ws server"
  [hosting]="core queue hub ws server hosting"
)
bad=0
for dir in src/*/; do
    layer=$(basename "$dir")
    if [[ -z "${allowed[$layer]+x}" ]]; then
        echo "src/$layer: a folder with no rule (add it to scripts/check_layers.sh and the README)"
        bad=1
        continue
    fi
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        text=${rest#*:}
        if [[ $text =~ \#include[[:space:]]*\"([a-z_]+)/ ]]; then
            target=${BASH_REMATCH[1]}
            if [[ -d src/$target && " ${allowed[$layer]} " != *" $target "* ]]; then
                echo "$file:$line: $layer may not include $target/: $text"
                bad=1
            fi
        fi
        if [[ ($layer == core || $layer == queue || $layer == hub) && $text =~ \<boost/(asio|beast) ]]; then
            echo "$file:$line: $layer does no I/O and includes no Asio or Beast: $text"
            bad=1
        fi
        if [[ $text =~ \<boost/.*detail/ ]]; then
            echo "$file:$line: a private Boost header: $text"
            bad=1
        fi
    done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include' "$dir"*.cpp "$dir"*.hpp 2>/dev/null)
done
exit "$bad"
