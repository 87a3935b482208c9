#!/usr/bin/env bash
# The static vt-deploy binaries where nothing else is: each deploys over
# HTTPS, through an nginx TLS front with a CA made here, from a root that
# holds the binary, a site, /etc/resolv.conf and a CA bundle at one of the
# places the common distributions keep theirs (or none at all, which must
# say so). arm64 runs under qemu-user. Then the CI integrations' own
# scripts (the GitHub Action's steps, the GitLab component's job, the
# Bitbucket Pipelines steps) in a root with busybox alone, as in an Alpine
# image: no bash, apt, dpkg, python3 or curl; they fetch the binary from a
# release folder on loopback with busybox wget, check it, and deploy.
# Prints "N passed, M failed".
#   tests/static_test.sh SOURCE_DIR BUILD_DIR STATIC_DIR [amd64] [arm64]
# Needs root (chroot), nginx, openssl, busybox-static, python3 with yaml
# and, for arm64, qemu-user-static.
set -uo pipefail
src=$(realpath "$1") build=$(realpath "$2") static=$(realpath "$3")
shift 3
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64)
source "$src/tests/support/checks.sh"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
freePort() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The stand-in behind the TLS front names the front's origin, in tokens
# it mints as in the URLs it hands out.
tls=$(freePort)
"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" --public-url "https://127.0.0.1:$tls" \
  >"$work/svc.log" 2>&1 &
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

# ---- The integrations in a busybox root ----------------------------------
version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
release="$work/releases/v$version"
mkdir -p "$release"
cp "$static/vt-deploy-linux-amd64" "$release/"
(cd "$release" && sha256sum vt-deploy-linux-amd64 >SHA256SUMS)
sh "$src/ci/github/source-digest.sh" "$src" >"$release/SOURCE-DIGEST"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/releases" 0 >"$work/releases.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -qE 'port [0-9]+' "$work/releases.log" && break; sleep 0.05; done
releases="http://127.0.0.1:$(grep -oE 'port [0-9]+' "$work/releases.log" | head -1 | cut -d' ' -f2)"

bb="$work/busybox"
mkdir -p "$bb/bin" "$bb/sbin" "$bb/usr/bin" "$bb/usr/sbin" "$bb/tmp" "$bb/dev" "$bb/etc/ssl/certs" "$bb/site" "$bb/action" "$bb/job"
cp "$(command -v busybox)" "$bb/bin/busybox"
"$(command -v chroot)" "$bb" /bin/busybox --install -s
mknod -m 666 "$bb/dev/null" c 1 3
cp "$work/ca.pem" "$bb/etc/ssl/certs/ca-certificates.crt"
echo '<p>from busybox</p>' >"$bb/site/index.html"
(cd "$src" && cp -r CMakeLists.txt LICENSE README.md SECURITY.md deployer devservice man completions debian ci "$bb/action/")
# (Debian's busybox has a dpkg applet of its own, which Alpine's lacks; the
# scripts call no dpkg.)
for tool in bash apt-get python3 curl; do
  check "the busybox root has no $tool" "$([ -z "$("$(command -v chroot)" "$bb" /bin/sh -c "command -v $tool")" ] && echo ok)" ""
done
# inroot VAR=VALUE... -- SCRIPT: the script run by busybox sh in that root,
# with only the variables given and busybox's PATH.
inroot() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  env -i PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/tmp "${vars[@]}" "$(command -v chroot)" "$bb" /bin/sh -ec "$2" \
    >"$work/out" 2>&1
}
# The scripts of a CI file, as its runner joins them: yamlScript FILE PATH...
yamlScript() {
  python3 - "$@" <<'PY'
import sys, yaml
docs = list(yaml.safe_load_all(open(sys.argv[1])))
doc = docs[-1]
lines = []
for path in sys.argv[2:]:
    node = doc
    for key in path.split("|"):
        node = node[int(key)] if key.isdigit() else node[key]
    lines += node
print("\n".join(lines))
PY
}
token() { "$build/vt-devservice" token --data "$work/svc" --site "$1" --endpoint "$endpoint" 2>/dev/null; }
jwt=eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.sig

# The GitHub Action: its installer, then its deploy step, in busybox sh.
inroot GITHUB_OUTPUT=/job/output GITHUB_PATH=/job/path RUNNER_TEMP=/tmp RUNNER_ARCH=X64 GITHUB_ACTION_PATH=/action \
  ACTION_REPOSITORY=vantreel/vt-deploy RELEASE_BASE_URL="$releases" -- 'sh /action/ci/github/install-release.sh'
check "Action, busybox: the release's binary installed" \
  "$(grep -qx installed=true "$bb/job/output" && grep -qx /tmp/vt-deploy-bin "$bb/job/path" && has "$work/out" "vt-deploy $version")" \
  "$(cat "$work/out" "$bb/job/output")"
: >"$bb/job/output"
inroot GITHUB_OUTPUT=/job/output GITHUB_STEP_SUMMARY=/job/summary INPUT_URL="$endpoint" INPUT_PATH=/site \
  VANTREEL_TOKEN="$(token action.busybox.test)" -- 'PATH=/tmp/vt-deploy-bin:$PATH sh /action/ci/github/deploy.sh'
check "Action, busybox: deployed, its outputs filled" \
  "$(grep -qE '^release-id=rel_[0-9a-f]+$' "$bb/job/output" && has "$bb/job/output" "url=https://127.0.0.1:$tls/s/action.busybox.test/")" \
  "$(cat "$work/out" "$bb/job/output")"
check "Action, busybox: the page is served" "$(served action.busybox.test "from busybox")" ""

# The GitLab component's deploy job: its before_script and script.
gitlab=$(yamlScript "$src/templates/vt-deploy.yml" '.$[[ inputs.job-name ]]-common|before_script' '$[[ inputs.job-name ]]|script')
inroot VT_INSTALL=true VT_PACKAGE_BASE="$releases/v$version" VT_PACKAGE_SHA256= VT_PATH=/site VT_TAGS="sha=abc" \
  VT_CREATE_APP=true VT_DELETE_APP=false VANTREEL_URL="$endpoint" VANTREEL_SITE_URL=https://gitlab.busybox.test/ \
  VANTREEL_OIDC_TOKEN="$jwt" -- "cd /job && $gitlab"
check "GitLab, busybox: installed, checked and deployed" "$(has "$work/out" "Live at https://127.0.0.1:$tls/s/gitlab.busybox.test/")" \
  "$(cat "$work/out")"
check "GitLab, busybox: the page is served" "$(served gitlab.busybox.test "from busybox")" ""
inroot VT_INSTALL=false VT_PATH=/site VT_TAGS= VT_CREATE_APP=false VT_DELETE_APP=false VANTREEL_URL="$endpoint" \
  VANTREEL_SITE_URL=https://gitlab.busybox.test/ -- "PATH=/tmp/vt-deploy-bin:\$PATH; cd /job && $gitlab"
check "GitLab, busybox: a job without its id_token is told so" \
  "$([ $? -eq 2 ] && has "$work/out" "vt-deploy failed: this job has no id_token")" "$(cat "$work/out")"

# Bitbucket Pipelines: the preview step, then the teardown.
preview=$(yamlScript "$src/templates/bitbucket-pipelines.yml" 'definitions|steps|0|step|script')
teardown=$(yamlScript "$src/templates/bitbucket-pipelines.yml" 'definitions|steps|1|step|script')
bitbucket=(VT_RELEASE_BASE="$releases/v$version" VANTREEL_URL="$endpoint" VT_PREVIEW_URL=https://bitbucket.busybox.test/preview/
  VT_PATH=/site BITBUCKET_COMMIT=abc BITBUCKET_STEP_OIDC_TOKEN="$jwt")
inroot "${bitbucket[@]}" BITBUCKET_PR_ID=7 -- "$preview"
check "Bitbucket, busybox: the pull request's preview deployed" "$(has "$work/out" "/preview/pr-7/")" "$(cat "$work/out")"
check "Bitbucket, busybox: the preview is served" \
  "$(curl -fsS "http://127.0.0.1:$(cat "$work/port")/s/bitbucket.busybox.test/preview/pr-7/" | grep -qF 'from busybox' && echo ok)" ""
inroot "${bitbucket[@]}" BITBUCKET_PR_ID= -- "$preview"
check "Bitbucket, busybox: no pull request id is an error" \
  "$([ $? -ne 0 ] && has "$work/out" "vt-deploy: BITBUCKET_PR_ID is empty")" "$(cat "$work/out")"
inroot "${bitbucket[@]}" PR_ID= -- "$teardown"
check "Bitbucket, busybox: a teardown without an id is an error" \
  "$([ $? -ne 0 ] && has "$work/out" "vt-deploy: PR_ID is empty")" "$(cat "$work/out")"
inroot "${bitbucket[@]}" PR_ID=7 -- "$teardown"
check "Bitbucket, busybox: the teardown deletes the preview" "$([ $? -eq 0 ] && has "$work/out" "Deleted the app at /preview/pr-7")" \
  "$(cat "$work/out")"
inroot "${bitbucket[@]}" BITBUCKET_PR_ID=7 BITBUCKET_STEP_OIDC_TOKEN= -- "$preview"
check "Bitbucket, busybox: a step without oidc: true is told so" \
  "$([ $? -eq 2 ] && has "$work/out" "this step has no OIDC token: give it oidc: true")" "$(cat "$work/out")"
# A binary that does not match the release's sums is never run.
printf 'tampered' >"$release/vt-deploy-linux-amd64"
inroot "${bitbucket[@]}" BITBUCKET_PR_ID=8 -- "$preview"
check "Bitbucket, busybox: a tampered binary is refused" \
  "$([ $? -ne 0 ] && has "$work/out" "does not match the release's SHA256SUMS")" "$(cat "$work/out")"
finish
