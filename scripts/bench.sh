#!/usr/bin/env bash
# The benchmark (see scripts/bench.py), every figure beside its reference in
# one run, alternating runs and medians: our bundling against zip -r -5, the
# floor (the same archive, byte for byte, with the least work) and reading
# with CRC-32 alone on six fixture shapes (docs, real media, small files, a
# script-heavy application, an application with its node_modules, PDFs), a
# .zip deploy against curl -T
# with huge pages and without, vt-devservice as a static host beside
# nginx (at 64, 256 and 1,000 connections from one address, and with 10,
# 100 and 1,000 sites in rotation), and gzip on the wire beside nginx's
# gzip_static.
#   bash scripts/bench.sh [--runs N] [--large] [--only bundling,million,zip,folder,host,limit,sites,gzip]
#                         [--shapes docs,realmedia,small,scripts,nodemodules,pdfs]
set -euo pipefail
cd "$(dirname "$0")/.."
# Real files for the fixtures: a documentation site, desktop wallpapers,
# web fonts, ffmpeg to make videos with real containers, scripts, PDFs; the
# peers (wrk, nginx, curl, zip).
bash scripts/deps.sh --with python3-doc gnome-backgrounds plasma-workspace-wallpapers desktop-base wrk nginx-light \
  node-typescript libjs-mathjax node-babel7 libjs-pdf texlive-pictures-doc texlive-latex-recommended-doc \
  fonts-font-awesome fonts-fork-awesome ffmpeg curl zip time
# A Release build: what users install.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVT_BENCH=ON -DVT_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target vt-bench vt-deploy vt-devservice >/dev/null
exec python3 scripts/bench.py build-bench "$@"
