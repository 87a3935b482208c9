#!/usr/bin/env bash
# Installs the Debian packages vt-deploy needs, and nothing more:
#   bash scripts/deps.sh          what building needs (the demo)
#   bash scripts/deps.sh --test   that, and what the tests need: the test
#                                 libraries and the real peers they start
#                                 (nginx, Apache httpd, HAProxy, lighttpd,
#                                 Caddy, squid), shells, ZIP readers, Node.js for
#                                 the CI tools, qemu-user and busybox for the
#                                 static binaries' roots
#   bash scripts/deps.sh --fuzz   that, and clang with its sanitizer runtimes
#   ... --with PACKAGE...         and these besides (a script's own tools)
# Idempotent: does nothing, and prints nothing, when everything is present.
# Waits for another apt to finish rather than failing on its lock, says what
# it installs, and starts none of the servers it installs: they are the
# tests' peers, started by the tests on loopback.
set -euo pipefail

build=(
  cmake g++ make pkg-config git ca-certificates curl
  libexpected-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libdeflate-dev
  libmicrohttpd-dev libsqlite3-dev libssl-dev
)
test=(
  libgtest-dev libcpp-httplib-dev libnghttp2-dev
  unzip zip p7zip-full libarchive-tools python3 python3-yaml openssl wget rsync
  mandoc zsh fish qemu-user-static busybox-static iproute2
  nginx-light apache2 haproxy lighttpd lighttpd-mod-openssl caddy squid
)
packages=("${build[@]}")
testing=""
while [ $# -gt 0 ]; do
  case "$1" in
    --test) packages+=("${test[@]}"); testing=1 ;;
    --fuzz) packages+=("${test[@]}" clang libclang-rt-14-dev); testing=1 ;;
    --with) shift; packages+=("$@"); break ;;
    *) echo "usage: scripts/deps.sh [--test | --fuzz] [--with PACKAGE...]" >&2; exit 2 ;;
  esac
  shift
done
# npm for the CI tools the tests run (gitlab-ci-local, the Actions schema
# validator); a machine that has Node.js from elsewhere keeps it.
if [ -n "$testing" ] && ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing ${#missing[@]} Debian packages and what they need: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# No service of a package installed here is started: the servers are peers
# the tests start themselves (a standard policy-rc.d answer, removed after).
policy=/usr/sbin/policy-rc.d
ours=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# vt-deploy scripts/deps.sh: no services started while it installs\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  ours=1
fi
trap '[ -z "$ours" ] || $sudo rm -f "$policy"' EXIT
# Another apt (an unattended upgrade, a second script) is waited for.
apt=($sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q)
"${apt[@]}" update >/dev/null
# One line per package as it is set up.
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" |
  { grep --line-buffered -E '^Setting up ' || true; } | sed -u 's/^/  /' >&2
