#!/usr/bin/env bash
# Installs the released vt-deploy package of the action's own source, at
# whatever ref the action is used (v0, v0.9.0, a branch or a commit): the
# version comes from the checked-out source, and its release's package is
# installed only when that release was built from this very source (the
# release's SOURCE-DIGEST) and the package matches the release's
# SHA256SUMS. Writes installed=true or installed=false to $GITHUB_OUTPUT;
# anything else builds from source; a package that does not match fails
# the step.
#   ACTION_REPOSITORY=owner/name bash install-release.sh
set -euo pipefail
installed=false
trap 'echo "installed=$installed" >>"$GITHUB_OUTPUT"' EXIT
src="${GITHUB_ACTION_PATH:-$(dirname "$0")/../..}"
version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
if [ -z "$version" ] || [ -z "${ACTION_REPOSITORY:-}" ]; then
  echo "vt-deploy: no version or repository to find a release by; building from source"
  exit 0
fi
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
deb="vt-deploy_${version}_${arch}.deb"
base="${RELEASE_BASE_URL:-https://github.com/$ACTION_REPOSITORY/releases/download}/v$version"
work=$(mktemp -d)
fetch() { curl -fsSL -o "$work/$1" "$base/$1"; }
if ! fetch SOURCE-DIGEST || ! fetch SHA256SUMS; then
  echo "vt-deploy: no release v$version at $base; building from source"
  exit 0
fi
if [ "$(tr -d '[:space:]' <"$work/SOURCE-DIGEST")" != "$(bash "$src/ci/github/source-digest.sh" "$src")" ]; then
  echo "vt-deploy: this source is not release v$version's; building from source"
  exit 0
fi
if ! fetch "$deb" || ! (cd "$work" && grep -E "  $deb\$" SHA256SUMS | sha256sum -c --quiet -); then
  echo "::error title=vt-deploy::the package at $base/$deb does not match the release's SHA256SUMS"
  exit 1
fi
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$work/$deb" >/dev/null
vt-deploy --version
installed=true
