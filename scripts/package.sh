#!/usr/bin/env bash
# Builds the Debian package (vt-deploy and vt-devservice, their man pages,
# shell completions and documentation) into build-pkg/, with its run-time
# dependencies computed from the binaries by dpkg-shlibdeps, and checks it
# with lintian. Prints the package's path last.
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
need=()
for p in dpkg-dev lintian file; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p"); done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-pkg -j"$(nproc)" >/dev/null
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls -t build-pkg/vt-deploy_*.deb | head -n 1)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/\1:/p'
# lintian's errors fail the build; its warnings are shown.
lintian --no-tag-display-limit "$deb" || { echo "lintian found errors" >&2; exit 1; }
echo "$deb"
