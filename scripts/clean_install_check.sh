#!/usr/bin/env bash
# Proves the Debian packages on a clean system: builds them, makes a minimal
# Debian root with mmdebstrap from the archive this machine's apt is set up
# for (its own sources files, never a host written here), installs them
# there with apt and --no-install-recommends, as slim CI images do, so
# their dependencies come from the archive (vt-deploy first, which must not
# bring the stand-in's libraries, and must bring the CA bundle), and inside
# that root runs vt-deploy --version, renders the man page and deploys a
# folder over HTTPS: to nginx with a certificate from a CA installed the way
# users install theirs (update-ca-certificates), in front of a vt-devservice
# on loopback.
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
install() { apt-get install -y -qq --no-install-recommends "$@" >/dev/null; }
# The tool alone first: what a CI image that only deploys installs.
[ ! -e /etc/ssl/certs/ca-certificates.crt ] || { echo "the root had a CA bundle before vt-deploy" >&2; exit 1; }
install /tmp/vt-deploy.deb
vt-deploy --version
if dpkg -l | grep -qE '^ii +(libmicrohttpd|libsqlite3)'; then echo "vt-deploy pulled in the stand-in's libraries" >&2; exit 1; fi
[ -s /etc/ssl/certs/ca-certificates.crt ] || { echo "vt-deploy came without a CA bundle" >&2; exit 1; }
install /tmp/vt-devservice.deb
vt-devservice --version
man -P cat vt-deploy 2>/dev/null | head -n 4 || mandoc -T ascii /usr/share/man/man1/vt-deploy.1.gz | head -n 4
# A front with a certificate of a CA of our own, trusted the way a user
# trusts one: into /usr/local/share/ca-certificates, then update-ca-certificates.
install nginx-light openssl curl
cd /tmp
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=clean-install-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile server.ext 2>/dev/null
cp ca.pem /usr/local/share/ca-certificates/clean-install-ca.crt
update-ca-certificates >/dev/null
vt-devservice --port 0 --data /tmp/svc --port-file /tmp/port --public-url https://localhost:8443 >/tmp/svc.log 2>&1 &
pid=$!
for _ in $(seq 100); do [ -s /tmp/port ] && break; sleep 0.05; done
cat >/tmp/nginx.conf <<CONF
daemon on; pid /tmp/nginx.pid; error_log /tmp/nginx-error.log;
events {}
http { access_log off; client_max_body_size 0;
  server { listen 127.0.0.1:8443 ssl; server_name localhost;
    ssl_certificate /tmp/server.pem; ssl_certificate_key /tmp/server.key;
    location / { proxy_pass http://127.0.0.1:$(cat /tmp/port); } } }
CONF
nginx -c /tmp/nginx.conf
mkdir -p /tmp/site/assets
echo '<h1>clean install</h1>' >/tmp/site/index.html
echo 'body{}' >/tmp/site/assets/site.css
token=$(vt-devservice token --data /tmp/svc --site clean.local 2>/dev/null)
VANTREEL_TOKEN="$token" vt-deploy --yes /tmp/site
url="https://localhost:8443/s/clean.local/"
curl -fsS "$url" | grep -q 'clean install' && echo "served over HTTPS: $url"
nginx -c /tmp/nginx.conf -s quit
kill "$pid"
INSIDE
cp "$deploy_deb" "$work/vt-deploy.deb"
cp "$devservice_deb" "$work/vt-devservice.deb"
mmdebstrap --quiet --variant=apt --include=man-db \
  --customize-hook="copy-in $work/vt-deploy.deb $work/vt-devservice.deb $work/check.sh /tmp" \
  --customize-hook='chroot "$1" sh /tmp/check.sh' \
  "$VERSION_CODENAME" "$work/root.tar" "${sources[@]}"
echo "clean install check: ok"
