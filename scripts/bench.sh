#!/usr/bin/env bash
# Bundling benchmark against zip and Python's zipfile on a ~100 MB site.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vt-bench >/dev/null
fixture="${VT_BENCH_FIXTURE:-/tmp/vt-bench-site}"
[ -d "$fixture" ] || ./build/vt-bench --make "$fixture"
./build/vt-bench "$fixture"
cmake --build build -j"$(nproc)" --target vt-deploy vt-devservice >/dev/null
echo
python3 scripts/bench_deploy.py build "$fixture"
