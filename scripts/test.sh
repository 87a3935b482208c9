#!/usr/bin/env bash
# Builds everything and runs every test: installs missing Debian packages,
# configures, builds (warnings are errors) and runs CTest. VT_SANITIZE=1
# builds with ASan+UBSan; CXX=clang++ builds with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=build
flags=()
if [ "${VT_SANITIZE:-0}" = "1" ]; then build=build-asan; flags+=(-DVT_SANITIZE=ON); fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=ON -DVT_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build" && ctest --output-on-failure -j"$(nproc)"
