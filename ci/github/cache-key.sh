#!/usr/bin/env bash
# The cache key of the action's build: the runner's system and a digest of
# the action's own sources, so each commit of the action builds once.
set -euo pipefail
cd "$GITHUB_ACTION_PATH"
. /etc/os-release 2>/dev/null || true
digest=$(find CMakeLists.txt deployer man completions ci/github -type f -print0 | sort -z |
  xargs -0 sha256sum | sha256sum | cut -c1-20)
echo "key=vt-deploy-${RUNNER_OS:-Linux}-${RUNNER_ARCH:-X64}-${ID:-os}${VERSION_ID:-}-${digest}" >>"$GITHUB_OUTPUT"
