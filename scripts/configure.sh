#!/usr/bin/env bash
# Configures a build folder the one way the demo and the tests share, so
# that one folder serves both and the second only adds what it lacks.
#   bash scripts/configure.sh DIR [more cmake options]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
shift
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON "$@" >/dev/null
