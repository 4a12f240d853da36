#!/usr/bin/env bash
# Installs the Debian packages that building and testing need.
#   scripts/install-deps.sh          build + tests (+ fuzz targets)
#   scripts/install-deps.sh --bench  also the peers the benchmarks compare against
# Idempotent: packages already present are left alone, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

pkgs=(
  build-essential g++ cmake make pkg-config git ca-certificates
  libprotobuf-c-dev protobuf-c-compiler libyaml-dev libcurl4-openssl-dev libev-dev
  libre2-dev libssl-dev nlohmann-json3-dev libcli11-dev uuid-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  procps util-linux openssl
)
if [[ ${1:-} == --bench ]]; then
  pkgs+=(dpdk-dev libdpdk-dev redis-server wrk)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
