#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite, then a short
# fuzzing run of the decoders under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

bash scripts/setup.sh --tests

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNCASK_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-fuzz -G Ninja -DFERNCASK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERNCASK_FUZZ_SECONDS="${FERNCASK_FUZZ_SECONDS:-60}"
cmake --build build-fuzz -j"$jobs" --target fuzzers
(cd build-fuzz && ctest --output-on-failure)
