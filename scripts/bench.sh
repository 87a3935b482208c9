#!/usr/bin/env bash
# Bundling and deploy benchmark (see scripts/bench.py): our bundling against
# zip -r -5 and the single-thread floor on three fixture shapes, and a .zip
# deploy against curl -T, in alternating runs with medians.
#   bash scripts/bench.sh [--runs N] [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Real files for the fixtures: a documentation site, desktop wallpapers,
# web fonts, ffmpeg to make videos with real containers; the peers.
bench_packages=(python3-doc gnome-backgrounds plasma-workspace-wallpapers desktop-base fonts-font-awesome
                fonts-fork-awesome ffmpeg curl zip)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# A Release build: what users install.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVT_BENCH=ON -DVT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target vt-bench vt-deploy vt-devservice >/dev/null
exec python3 scripts/bench.py build-bench "$@"
