#!/usr/bin/env bash
# Installs the released vt-deploy package of the action's own version, when
# the action is used at a release tag (vX.Y.Z) whose release has one: the
# package and its SHA-256 come from that release (SHA256SUMS), and the
# package is installed only when they match. Writes installed=true or
# installed=false to $GITHUB_OUTPUT; a package that does not match fails
# the step.
#   ACTION_REPOSITORY=owner/name ACTION_REF=v0.9.0 bash install-release.sh
set -euo pipefail
installed=false
trap 'echo "installed=$installed" >>"$GITHUB_OUTPUT"' EXIT
if [[ ! "${ACTION_REF:-}" =~ ^v([0-9]+\.[0-9]+\.[0-9]+)$ ]] || [ -z "${ACTION_REPOSITORY:-}" ]; then
  echo "vt-deploy: ${ACTION_REF:-this ref} is not a release tag; building from source"
  exit 0
fi
version="${BASH_REMATCH[1]}"
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
deb="vt-deploy_${version}_${arch}.deb"
base="${RELEASE_BASE_URL:-https://github.com/$ACTION_REPOSITORY/releases/download}/$ACTION_REF"
work=$(mktemp -d)
if ! curl -fsSL -o "$work/SHA256SUMS" "$base/SHA256SUMS" || ! curl -fsSL -o "$work/$deb" "$base/$deb"; then
  echo "vt-deploy: no released package at $base; building from source"
  exit 0
fi
if ! (cd "$work" && grep -E "  $deb\$" SHA256SUMS | sha256sum -c --quiet -); then
  echo "::error title=vt-deploy::the package at $base/$deb does not match the release's SHA256SUMS"
  exit 1
fi
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$work/$deb" >/dev/null
vt-deploy --version
installed=true
