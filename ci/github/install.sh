#!/usr/bin/env bash
# Builds vt-deploy (the tool alone) from the action's own checkout into the
# folder given, on a Debian or Ubuntu runner, when its version has no
# released package and the cache has no build yet.
set -euo pipefail
dest="$1"
cd "$GITHUB_ACTION_PATH"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  cmake g++ make pkg-config libexpected-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev >/dev/null
cmake -S . -B "$RUNNER_TEMP/vt-deploy-build" -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_DEVSERVICE=OFF >/dev/null
cmake --build "$RUNNER_TEMP/vt-deploy-build" -j"$(nproc)" --target vt-deploy >/dev/null
mkdir -p "$dest"
install -m 0755 "$RUNNER_TEMP/vt-deploy-build/vt-deploy" "$dest/vt-deploy"
"$dest/vt-deploy" --version
