#!/usr/bin/env bash
# Installs the Debian packages the node and its tests need, only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libssl-dev libhowardhinnant-date-dev tzdata
  libboost-dev libcurl4-openssl-dev libpugixml-dev
  nlohmann-json3-dev openssl ca-certificates media-types
)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  golang-go golang-github-coreos-bbolt-dev)

want=("${packages[@]}")
[ "${1:-}" = "--tests" ] && want+=("${test_packages[@]}")

# Node.js builds the web app; any Node.js 18 or newer will do, so keep one that is there.
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
