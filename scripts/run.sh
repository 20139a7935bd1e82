#!/usr/bin/env bash
# Installs what is missing, builds, and starts the daemon with its defaults
# (http://127.0.0.1:8080). Extra arguments go to the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DRZ_TESTS=OFF
exec build/rezozud "$@"
