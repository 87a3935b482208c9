#!/bin/sh
# The cache key of the action's build: the runner's system and the digest of
# the action's own sources, so each source of the action builds once.
set -eu
. /etc/os-release 2>/dev/null || true
digest=$(sh "$GITHUB_ACTION_PATH/ci/github/source-digest.sh" "$GITHUB_ACTION_PATH" | cut -c1-20)
echo "key=vt-deploy-${RUNNER_OS:-Linux}-${RUNNER_ARCH:-X64}-${ID:-os}${VERSION_ID:-}-${digest}" >>"$GITHUB_OUTPUT"
