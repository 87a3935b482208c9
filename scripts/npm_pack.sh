#!/usr/bin/env bash
# Packs the npm packages of this version from the static binaries
# (scripts/static.sh): vt-deploy, its launcher, and one package per
# platform with the binary, which npm installs only where its os and cpu
# match. Writes build-npm/*.tgz.
#   bash scripts/npm_pack.sh
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=build-npm
rm -rf "$out"
mkdir -p "$out/src"
for pair in x64:amd64 arm64:arm64; do
  cpu=${pair%%:*} arch=${pair##*:}
  binary=build-static/vt-deploy-linux-$arch
  [ -x "$binary" ] || { echo "npm_pack.sh: no $binary: run scripts/static.sh $arch first" >&2; exit 1; }
  dir="$out/src/linux-$cpu"
  mkdir -p "$dir/bin"
  sed -e "s/@VERSION@/$version/g" -e "s/@CPU@/$cpu/g" npm/platform.package.json >"$dir/package.json"
  cp LICENSE "$dir/"
  install -m 0755 "$binary" "$dir/bin/vt-deploy"
done
cp -r npm/vt-deploy "$out/src/vt-deploy"
cp LICENSE "$out/src/vt-deploy/"
sed -i "s/@VERSION@/$version/g" "$out/src/vt-deploy/package.json"
chmod 0755 "$out/src/vt-deploy/bin/vt-deploy.js"
for dir in "$out"/src/*; do
  (cd "$dir" && npm pack --silent --pack-destination "$PWD/../.." >/dev/null)
done
ls "$out"/*.tgz
