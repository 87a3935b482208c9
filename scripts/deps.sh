#!/usr/bin/env bash
# Installs the Debian packages that building and testing vt-deploy need.
# Idempotent: does nothing, and prints nothing, when everything is present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libexpected-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev
  libgtest-dev libcpp-httplib-dev libssl-dev libmicrohttpd-dev libsqlite3-dev
  unzip zip p7zip-full libarchive-tools python3 openssl curl
  mandoc zsh fish python3-yaml
  nginx-light wget rsync git
)
# npm for the CI tools the tests run (gitlab-ci-local, the Actions schema
# validator); a machine that has Node.js from elsewhere keeps it.
command -v npm >/dev/null || packages+=(nodejs npm)
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq >/dev/null
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
