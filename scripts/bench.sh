#!/usr/bin/env bash
# Bundling and deploy benchmark (see scripts/bench.py): our bundling against
# zip -r -5 and the single-thread floor on three fixture shapes, and a .zip
# deploy against curl -T, in alternating runs with medians.
#   bash scripts/bench.sh [--runs N] [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# A real documentation site for the text-heavy fixture.
if ! ls -d /usr/share/doc/python3.*/html >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-doc >/dev/null || true
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)" --target vt-bench vt-deploy vt-devservice >/dev/null
exec python3 scripts/bench.py build "$@"
