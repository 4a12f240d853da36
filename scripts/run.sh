#!/usr/bin/env bash
# Builds stowd and runs it in the foreground with the bundled
# configuration etc/stowd.conf; its socket, data file and log are in
# ./state/. Stop it with Ctrl-C (the dictionary is saved to
# ./state/stowd.yaml). Installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build
cmake --build build -j"$(nproc)" --target stowd
mkdir -p state
exec build/stowd/stowd -D -c etc/stowd.conf
