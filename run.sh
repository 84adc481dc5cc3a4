#!/usr/bin/env bash
# Installs what is missing, builds the node and runs it on the data directory ./data (created
# beside this script on first use). Extra arguments go to the node, e.g. ./run.sh --web-port 4443
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh

cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNCASK_TESTS=OFF
cmake --build build-run -j"$(nproc)" --target ferncask
mkdir -p -m 700 data
exec ./build-run/ferncask --data data "$@"
