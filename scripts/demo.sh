#!/usr/bin/env bash
# Builds vt-deploy and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
./build/vt-deploy --help
