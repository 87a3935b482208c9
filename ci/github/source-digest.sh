#!/bin/sh
# A digest of the action's own sources, everything a release is built from:
# the same checkout, whatever ref named it, gives the same digest. Prints it.
# POSIX sh, with find, sort -z and sha256sum from coreutils or busybox.
#   sh ci/github/source-digest.sh [SOURCE_DIR]
set -eu
export LC_ALL=C
cd "${1:-$(dirname "$0")/../..}"
find CMakeLists.txt LICENSE README.md SECURITY.md deployer devservice man completions debian -type f -print0 |
  sort -z | xargs -0 sha256sum | sha256sum | cut -c1-40
