#!/usr/bin/env bash
# Bundling and deploy benchmark (see scripts/bench.py): our bundling against
# zip -r -5 and the single-thread floor on three fixture shapes, and a .zip
# deploy against curl -T, in alternating runs with medians.
#   bash scripts/bench.sh [--runs N] [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" --target vt-bench vt-deploy vt-devservice >/dev/null
exec python3 scripts/bench.py build "$@"
