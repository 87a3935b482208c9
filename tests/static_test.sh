#!/usr/bin/env bash
# The static vt-deploy binaries where nothing else is: each deploys over
# HTTPS, through an nginx TLS front with a CA made here, from a root that
# holds the binary, a site, /etc/resolv.conf and a CA bundle at one of the
# places the common distributions keep theirs (or none at all, which must
# say so). arm64 runs under qemu-user. Prints "N passed, M failed".
#   tests/static_test.sh SOURCE_DIR BUILD_DIR STATIC_DIR [amd64] [arm64]
# Needs root (chroot), nginx, openssl and, for arm64, qemu-user-static.
set -uo pipefail
src="$1" build="$2" static="$3"
shift 3
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64)
source "$src/tests/support/checks.sh"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
freePort() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" >"$work/svc.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done

# A CA of this test's own, and a certificate from it for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=static-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/front.key" -out "$work/front.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san"
openssl x509 -req -in "$work/front.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/san" -out "$work/front.pem" 2>/dev/null
tls=$(freePort)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$tls ssl http2;
    ssl_certificate $work/front.pem;
    ssl_certificate_key $work/front.key;
    location / { proxy_pass http://127.0.0.1:$(cat "$work/port"); proxy_set_header Host \$host; }
  }
}
EOF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$tls") 2>/dev/null && break; sleep 0.05; done
endpoint="https://127.0.0.1:$tls/v1/releases"

# root NAME ARCH: a root with only the binary, a site and resolv.conf.
root() {
  local dir="$work/roots/$1"
  mkdir -p "$dir/etc" "$dir/site"
  cp "$static/vt-deploy-linux-$2" "$dir/vt-deploy"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || : >"$dir/etc/resolv.conf"
  echo "<p>$1</p>" >"$dir/site/index.html"
  [ "$2" = arm64 ] && cp "$(command -v qemu-aarch64-static)" "$dir/qemu"
  echo "$dir"
}
# deploy DIR ARCH SITE [VAR=VALUE...]: vt-deploy in that root, with only
# the token (and the variables given) in its environment.
deploy() {
  local dir="$1" arch="$2" site="$3"
  shift 3
  local token
  token=$("$build/vt-devservice" token --data "$work/svc" --site "$site" --endpoint "$endpoint" 2>/dev/null)
  local run=(/vt-deploy)
  [ "$arch" = arm64 ] && run=(/qemu /vt-deploy)
  env -i VANTREEL_TOKEN="$token" "$@" "$(command -v chroot)" "$dir" "${run[@]}" --yes /site >"$work/out" 2>"$work/err"
}
served() { curl -fsS "http://127.0.0.1:$(cat "$work/port")/s/$1/" 2>/dev/null | grep -qF "<p>$2</p>" && echo ok; }

for arch in "${arches[@]}"; do
  [ -x "$static/vt-deploy-linux-$arch" ] || { check "$arch: the binary is built" no "$static/vt-deploy-linux-$arch"; continue; }
  # The CA bundle where each family keeps it, found without a variable.
  n=0
  for place in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem \
    /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem /etc/ssl/cert.pem; do
    n=$((n + 1))
    dir=$(root "$arch-$n" "$arch")
    mkdir -p "$dir$(dirname "$place")"
    cp "$work/ca.pem" "$dir$place"
    deploy "$dir" "$arch" "s$n.$arch.test"
    check "$arch: deploys with the CA at $place" "$([ $? -eq 0 ] && echo ok)" "$(cat "$work/out" "$work/err")"
    check "$arch: the page from $place is served" "$(served "s$n.$arch.test" "$arch-$n")" ""
  done
  # SSL_CERT_FILE names one anywhere.
  dir=$(root "$arch-own" "$arch")
  cp "$work/ca.pem" "$dir/ours.pem"
  deploy "$dir" "$arch" "own.$arch.test" SSL_CERT_FILE=/ours.pem
  check "$arch: deploys with SSL_CERT_FILE" "$([ $? -eq 0 ] && echo ok)" "$(cat "$work/out" "$work/err")"
  # No CA bundle at all: exit 1, and the places looked at.
  dir=$(root "$arch-none" "$arch")
  deploy "$dir" "$arch" "none.$arch.test"
  status=$?
  check "$arch: without a CA bundle, exit 1" "$([ $status -eq 1 ] && echo ok)" "status $status: $(cat "$work/err")"
  check "$arch: without a CA bundle, says so" \
    "$(has "$work/err" "this machine has no CA certificates (none of /etc/ssl/certs/ca-certificates.crt, ")" \
    "$(cat "$work/err")"
  check "$arch: nothing was deployed" "$([ -z "$(served "none.$arch.test" "$arch-none")" ] && echo ok)" ""
done
finish
