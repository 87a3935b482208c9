#!/usr/bin/env bash
# Builds everything and runs every test: installs missing Debian packages
# (scripts/deps.sh --test), configures build/ as the demo does, with the
# tests on (so after the demo only the tests are left to build), builds
# with warnings as errors, showing its progress, and runs CTest.
# VT_SANITIZE=1 builds build-asan/ with AddressSanitizer and
# UndefinedBehaviorSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
build=build
flags=(-DVT_TESTS=ON)
if [ "${VT_SANITIZE:-0}" = "1" ]; then build=build-asan; flags+=(-DVT_SANITIZE=ON); fi
bash scripts/configure.sh "$build" "${flags[@]}"
cmake --build "$build" -j"$(nproc)"
cd "$build" && ctest --output-on-failure -j"$(nproc)"
