#!/usr/bin/env bash
# Bundling and deploy benchmark (see scripts/bench.py): our bundling against
# zip -r -5 and the single-thread floor on three fixture shapes, and a .zip
# deploy against curl -T, in alternating runs with medians.
#   bash scripts/bench.sh [--runs N] [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
# Real files for the fixtures: a documentation site, desktop wallpapers,
# web fonts, ffmpeg to make videos with real containers; the peers.
bash scripts/deps.sh --with python3-doc gnome-backgrounds plasma-workspace-wallpapers desktop-base \
  fonts-font-awesome fonts-fork-awesome ffmpeg curl zip
# A Release build: what users install.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVT_BENCH=ON -DVT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target vt-bench vt-deploy vt-devservice >/dev/null
exec python3 scripts/bench.py build-bench "$@"
