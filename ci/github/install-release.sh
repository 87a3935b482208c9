#!/bin/sh
# Installs the released static vt-deploy of the action's own source, for
# the runner's architecture, at whatever ref the action is used (v0, v0.9.0,
# a branch or a commit): the version comes from the checked-out source, and
# its release's binary is installed only when that release was built from
# this very source (the release's SOURCE-DIGEST) and the binary matches the
# release's SHA256SUMS. POSIX sh with curl or wget, so that it runs in any
# job image: Ubuntu, Debian, Alpine, Amazon Linux, a slim one.
#
# Writes installed=true or installed=false to $GITHUB_OUTPUT. false (this
# source is not a release's) lets the next steps build from source, and a
# warning says so; a release that lacks the binary, or a binary that does
# not match, fails the step.
#   ACTION_REPOSITORY=owner/name sh install-release.sh
set -eu
installed=false
trap 'echo "installed=$installed" >>"$GITHUB_OUTPUT"' EXIT
src="${GITHUB_ACTION_PATH:-$(dirname "$0")/../..}"
warn() { echo "::warning title=vt-deploy::$1; building vt-deploy from the action's source instead"; }
fail() { echo "::error title=vt-deploy::$1"; exit 1; }

version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
if [ -z "$version" ] || [ -z "${ACTION_REPOSITORY:-}" ]; then
  warn "no version or repository to find a release by"
  exit 0
fi
case "${RUNNER_ARCH:-$(uname -m)}" in
  X64 | x86_64 | amd64) arch=amd64 ;;
  ARM64 | aarch64 | arm64) arch=arm64 ;;
  *) fail "vt-deploy is released for Linux on X64 and ARM64 runners, not ${RUNNER_ARCH:-$(uname -m)}" ;;
esac
binary="vt-deploy-linux-$arch"
base="${RELEASE_BASE_URL:-https://github.com/$ACTION_REPOSITORY/releases/download}/v$version"
work=$(mktemp -d)
if command -v curl >/dev/null; then
  fetch() { curl -fsSL --retry 3 -o "$work/$1" "$base/$1"; }
elif command -v wget >/dev/null; then
  fetch() { wget -q -O "$work/$1" "$base/$1"; }
else
  fail "this job image has neither curl nor wget to download vt-deploy with: install one of them before this step"
fi
command -v sha256sum >/dev/null || fail "this job image has no sha256sum to check vt-deploy with (coreutils or busybox)"

if ! fetch SOURCE-DIGEST 2>/dev/null || ! fetch SHA256SUMS 2>/dev/null; then
  warn "no release v$version at $base"
  exit 0
fi
if [ "$(tr -d '[:space:]' <"$work/SOURCE-DIGEST")" != "$(sh "$src/ci/github/source-digest.sh" "$src")" ]; then
  warn "this source is not release v$version's"
  exit 0
fi
fetch "$binary" 2>/dev/null || fail "release v$version has no $binary at $base"
grep -E "^[0-9a-f]{64}  $binary\$" "$work/SHA256SUMS" >"$work/sum" || fail "the release's SHA256SUMS does not list $binary"
(cd "$work" && sha256sum -c "$work/sum" >/dev/null 2>&1) ||
  fail "the binary at $base/$binary does not match the release's SHA256SUMS"
dest="${RUNNER_TEMP:-$work}/vt-deploy-bin"
mkdir -p "$dest"
mv "$work/$binary" "$dest/vt-deploy"
chmod 0755 "$dest/vt-deploy"
echo "$dest" >>"$GITHUB_PATH"
"$dest/vt-deploy" --version
installed=true
