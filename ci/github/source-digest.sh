#!/usr/bin/env bash
# A digest of the action's own sources, everything a package is built from:
# the same checkout, whatever ref named it, gives the same digest. Prints it.
#   bash ci/github/source-digest.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"
find CMakeLists.txt LICENSE README.md SECURITY.md deployer devservice man completions debian -type f -print0 |
  sort -z | xargs -0 sha256sum | sha256sum | cut -c1-40
