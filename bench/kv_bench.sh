#!/usr/bin/env bash
# Runs the store benchmark of kvtool and of the reference tool (dbref) side by side, on the same
# disk in the same session, and prints both figures and their ratio.
# Usage: bench/kv_bench.sh [BUILD_DIR] [ROUNDS]   (default: build, 1 round)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-1}
case $build in /*) ;; *) build=$root/$build ;; esac
kvtool=$build/kvtool
dbref=$build/tools/dbref
[ -x "$kvtool" ] || cmake --build "$build" --target kvtool
[ -x "$dbref" ] || sh "$root/../shared/tools/dbref/build.sh" "$dbref" >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for r in $(seq "$rounds"); do
  "$dbref" bench "$tmp/dbref.db" 2>/dev/null | grep -v '^#' > "$tmp/dbref.$r"
  "$kvtool" bench "$tmp/kvtool.db" 2>/dev/null | grep -v '^#' > "$tmp/kvtool.$r"
done

printf '%-20s %16s %16s %8s\n' figure kvtool dbref ratio
for r in $(seq "$rounds"); do
  join <(sort "$tmp/kvtool.$r") <(sort "$tmp/dbref.$r") |
    awk '{ printf "%-20s %16s %16s %8.2f %s\n", $1, $2, $4, ($4 > 0 ? $2 / $4 : 0), $3 }'
done
