#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds from its seed
# corpus:  scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1; secs=${2:-5}
found=0
while IFS= read -r bin; do
  name=${bin##*/fuzz_}
  seeds=$(find fuzz -type d -path "*/corpus/$name" | head -n 1)
  work=$(mktemp -d)
  [[ -n $seeds ]] && cp -r "$seeds"/. "$work"/
  echo "-- fuzz_$name for ${secs}s"
  "$bin" -max_total_time="$secs" -print_final_stats=0 -artifact_prefix="$build/" "$work" 2>&1 | tail -n 3
  rm -rf "$work"
  found=$((found + 1))
done < <(find "$build/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
echo "fuzz targets run: $found"
