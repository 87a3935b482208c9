#!/usr/bin/env bash
# Proves the Debian packages on a clean system: builds them, makes a minimal
# Debian root with mmdebstrap from the archive this machine's apt is set up
# for (its own sources files, never a host written here), installs them
# there with apt so their dependencies come from the archive (vt-deploy
# first, which must not bring the stand-in's libraries), and inside that
# root runs vt-deploy --version, renders the man page and deploys a folder
# to a vt-devservice listening on loopback.
#   bash scripts/clean_install_check.sh        (as root; takes a few minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
debs=$(bash scripts/package.sh | tail -n 2)
deploy_deb=$(grep '/vt-deploy_' <<<"$debs")
devservice_deb=$(grep '/vt-devservice_' <<<"$debs")
bash scripts/deps.sh --with mmdebstrap

. /etc/os-release
sources=()
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  [ -s "$f" ] && grep -qvE '^\s*(#|$)' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "no apt sources on this machine" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/check.sh" <<'INSIDE'
set -eu
echo "--- inside a clean $(. /etc/os-release; echo "$PRETTY_NAME") root"
# The tool alone first: what a CI image that only deploys installs.
apt-get install -y -qq /tmp/vt-deploy.deb >/dev/null
vt-deploy --version
if dpkg -l | grep -qE '^ii +(libmicrohttpd|libsqlite3)'; then echo "vt-deploy pulled in the stand-in's libraries" >&2; exit 1; fi
apt-get install -y -qq /tmp/vt-devservice.deb >/dev/null
vt-devservice --version
man -P cat vt-deploy 2>/dev/null | head -n 4 || mandoc -T ascii /usr/share/man/man1/vt-deploy.1.gz | head -n 4
mkdir -p /tmp/site/assets
echo '<h1>clean install</h1>' >/tmp/site/index.html
echo 'body{}' >/tmp/site/assets/site.css
vt-devservice --port 0 --data /tmp/svc --port-file /tmp/port >/tmp/svc.log 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s /tmp/port ] && break; sleep 0.05; done
token=$(vt-devservice token --data /tmp/svc --site clean.local 2>/dev/null)
VANTREEL_TOKEN="$token" vt-deploy --yes /tmp/site
url="http://127.0.0.1:$(cat /tmp/port)/s/clean.local/"
curl -fsS "$url" | grep -q 'clean install' && echo "served: $url"
kill "$pid"
INSIDE
cp "$deploy_deb" "$work/vt-deploy.deb"
cp "$devservice_deb" "$work/vt-devservice.deb"
mmdebstrap --quiet --variant=apt --include=ca-certificates,curl,man-db \
  --customize-hook="copy-in $work/vt-deploy.deb $work/vt-devservice.deb $work/check.sh /tmp" \
  --customize-hook='chroot "$1" sh /tmp/check.sh' \
  "$VERSION_CODENAME" "$work/root.tar" "${sources[@]}"
echo "clean install check: ok"
