#!/usr/bin/env bash
# The GitHub Action's shell steps, run as a runner would run them: against
# vt-devservice and a loopback stand-in for the Actions OIDC token service,
# with $GITHUB_OUTPUT and $GITHUB_STEP_SUMMARY files. Prints "N passed, M failed".
#   tests/action_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1" build="$2"
source "$src/tests/support/checks.sh"

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
programs "$build" "$work/programs"
build="$work/programs"

"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" >"$work/svc.log" 2>&1 &
pids+=($!)
# The Actions token service: answers a job's request, with its bearer
# credential, by a JWT-shaped token.
cat >"$work/tokens.py" <<'PY'
import http.server, json, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        ok = self.headers.get("Authorization") == "Bearer request-credential" and q.get("audience")
        body = json.dumps({"value": "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.sig"} if ok else {}).encode()
        self.send_response(200 if ok else 403)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        open(sys.argv[2], "a").write(q.get("audience", [""])[0] + "\n")
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
python3 "$work/tokens.py" "$work/token-port" "$work/audiences" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && [ -s "$work/token-port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
# Where a site is live: its own origin, which curl (like a browser) finds
# at loopback.
site="http://www.example.com.localhost:$(cat "$work/port")"
mkdir -p "$work/dist/assets"
echo '<h1>preview</h1>' >"$work/dist/index.html"
echo 'body{}' >"$work/dist/assets/site.css"

# Runs the action's deploy step with the given INPUT_* assignments, in a
# job whose tools are those of PATH (run_step PATH ASSIGNMENTS...).
run_step() {
  local path="$1"
  shift
  : >"$work/output"
  : >"$work/summary"
  env -i PATH="$path" HOME="$work" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    ACTIONS_ID_TOKEN_REQUEST_URL="http://127.0.0.1:$(cat "$work/token-port")/token?api-version=2.0" \
    ACTIONS_ID_TOKEN_REQUEST_TOKEN=request-credential INPUT_URL="$base/v1/releases" "$@" \
    /bin/sh "$src/ci/github/deploy.sh" >"$work/stdout" 2>"$work/stderr"
}
step() { run_step "$build:/usr/bin:/bin" "$@"; }

step INPUT_PATH="$work/dist" INPUT_SITE_URL=https://www.example.com/preview/pr-1 INPUT_CREATE_APP=true \
  INPUT_TAGS=$'sha=4f2a\n  build=7  \n\nnightly'
status=$?
check "deploy exits 0" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stderr")"
check "url output" "$(has "$work/output" "url=$site/preview/pr-1/")" "$(cat "$work/output")"
check "release-id output" "$(grep -qE '^release-id=rel_[0-9a-f]+$' "$work/output" && echo ok)" "$(cat "$work/output")"
check "job summary line" "$(has "$work/summary" "live at $site/preview/pr-1/")" "$(cat "$work/summary")"
check "authenticated as the job" "$(has "$work/stderr" "Authenticated with GitHub Actions OIDC")" "$(cat "$work/stderr")"
check "audience is the endpoint's origin" "$(has "$work/audiences" "$base")" "$(cat "$work/audiences")"
check "the page is served" "$(curl -fsS "$site/preview/pr-1/" | grep -q preview && echo ok)" ""

# The same in a job image with nothing but sh and vt-deploy: no bash,
# python3, jq or sed; the outputs are filled all the same, and a result
# that cannot be read fails the step.
mkdir -p "$work/bare"
ln -sf "$build/vt-deploy" "$work/bare/vt-deploy"
bare_step() { run_step "$work/bare" "$@"; }
bare_step INPUT_PATH="$work/dist" INPUT_SITE_URL='https://www.example.com/preview/a&b' INPUT_CREATE_APP=true
status=$?
check "without python3: deploy exits 0" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stderr" "$work/stdout")"
check "without python3: url output, its & decoded" \
  "$(has "$work/output" "url=$site/preview/a&b/")" "$(cat "$work/output")"
check "without python3: release-id output" "$(grep -qE '^release-id=rel_[0-9a-f]+$' "$work/output" && echo ok)" \
  "$(cat "$work/output")"
check "without python3: the summary names the release" "$(grep -qE 'Deployed release `rel_[0-9a-f]+`' "$work/summary" && echo ok)" \
  "$(cat "$work/summary")"
bare_step INPUT_SITE_URL='https://www.example.com/preview/a&b' INPUT_DELETE_APP=true
check "without python3: teardown" "$(has "$work/summary" 'Deleted the app at `/preview/a&b`.')" "$(cat "$work/summary")"
bare_step INPUT_PATH="$work/dist" INPUT_SITE_URL=https://www.example.com/preview/pr-9
check "without python3: a failure's message in the annotation" \
  "$(has "$work/stdout" "::error title=vt-deploy failed::no app serves /preview/pr-9; set the \`create-app: true\` input")" \
  "$(cat "$work/stdout")"
# A job without id-token: write (the runner sets no token request URL) and
# no token input: said in the workflow's words, before anything runs.
bare_step INPUT_PATH="$work/dist" ACTIONS_ID_TOKEN_REQUEST_URL=
status=$?
check "without id-token: write, the permission is named" \
  "$([ $status -eq 2 ] && grep -qF 'give it `permissions: id-token: write`' "$work/stdout" && echo ok)" \
  "status $status: $(cat "$work/stdout")"
# A vt-deploy that exits 0 with no readable result does not pass.
rm "$work/bare/vt-deploy"
printf '#!/bin/sh\necho "not the result"\n' >"$work/bare/vt-deploy"
chmod +x "$work/bare/vt-deploy"
bare_step INPUT_PATH="$work/dist"
status=$?
check "a result that cannot be read fails the step" \
  "$([ $status -ne 0 ] && grep -qF "its result could not be read" "$work/stdout" && ! grep -q '^release-id=' "$work/output" && echo ok)" \
  "status $status: $(cat "$work/stdout" "$work/output")"

step INPUT_SITE_URL=https://www.example.com/preview/pr-1 INPUT_DELETE_APP=true
status=$?
check "teardown exits 0" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stderr")"
check "teardown summary" "$(has "$work/summary" 'Deleted the app at `/preview/pr-1`.')" "$(cat "$work/summary")"
check "teardown outputs are empty" "$(has "$work/output" "url=")" "$(cat "$work/output")"

step INPUT_SITE_URL=https://www.example.com/preview/pr-1 INPUT_DELETE_APP=true
check "a second teardown finds nothing" "$(has "$work/summary" "No app at")" "$(cat "$work/summary")"

step INPUT_PATH="$work/dist" INPUT_SITE_URL=https://www.example.com/preview/pr-2
status=$?
check "a missing app fails the step with exit 2" "$([ $status -eq 2 ] && echo ok)" "status $status"
check "failure annotation, in the action's words" \
  "$(has "$work/stdout" "::error title=vt-deploy failed::no app serves /preview/pr-2; set the \`create-app: true\` input to create it")" \
  "$(cat "$work/stdout")"
check "failure in the summary" "$(has "$work/summary" "vt-deploy failed")" "$(cat "$work/summary")"

: >"$work/output"
env -i PATH=/usr/bin:/bin GITHUB_OUTPUT="$work/output" GITHUB_ACTION_PATH="$src" RUNNER_OS=Linux RUNNER_ARCH=X64 \
  sh "$src/ci/github/cache-key.sh"
check "cache key from the action's sources" "$(grep -qE '^key=vt-deploy-Linux-X64-.+-[0-9a-f]{20}$' "$work/output" && echo ok)" \
  "$(cat "$work/output")"

# Without the url input, a stored token names its endpoint.
step INPUT_PATH="$work/dist" INPUT_URL= VANTREEL_TOKEN="$("$build/vt-devservice" token --data "$work/svc" --site stored.local 2>/dev/null)"
status=$?
check "url is optional with a token" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stderr")"
check "... and the token's endpoint is used" "$(has "$work/output" "url=http://stored.local.localhost:$(cat "$work/port")/")" "$(cat "$work/output")"

# The released binary of the action's own source: at any ref, installed
# only when the release was built from this source and the binary matches
# its SHA256SUMS; otherwise built from source, with a warning that says so.
# A release folder served on loopback stands in for the releases.
version=$(sed -n 's/^project(vt_deploy VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
mkdir -p "$work/releases/v$version"
cp "$build/vt-deploy" "$work/releases/v$version/vt-deploy-linux-amd64"
# -u: the line that names the port is written at once, whatever the
# environment says of buffering.
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/releases" 0 >"$work/releases.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -qE 'port [0-9]+' "$work/releases.log" && break; sleep 0.05; done
releases="http://127.0.0.1:$(grep -oE 'port [0-9]+' "$work/releases.log" | head -1 | cut -d' ' -f2)"
install_release() {  # install_release RUNNER_ARCH
  : >"$work/output"
  : >"$work/path"
  rm -rf "$work/runner"
  mkdir -p "$work/runner"
  env -i PATH=/usr/bin:/bin GITHUB_OUTPUT="$work/output" GITHUB_PATH="$work/path" GITHUB_ACTION_PATH="$src" \
    RUNNER_TEMP="$work/runner" RUNNER_ARCH="$1" ACTION_REPOSITORY=vantreel/vt-deploy RELEASE_BASE_URL="$releases" \
    sh "$src/ci/github/install-release.sh" >"$work/stdout" 2>&1
}
warned() { grep -qF "::warning title=vt-deploy::$1; building vt-deploy from the action's source instead" "$work/stdout" && echo ok; }
mv "$work/releases/v$version" "$work/releases/later"
install_release X64
check "no release of this version: built from source, with a warning" \
  "$([ $? -eq 0 ] && grep -qx installed=false "$work/output" && warned "no release v$version at $releases/v$version")" \
  "$(cat "$work/stdout")"
mv "$work/releases/later" "$work/releases/v$version"
echo "0000000000000000000000000000000000000000" >"$work/releases/v$version/SOURCE-DIGEST"
(cd "$work/releases/v$version" && sha256sum vt-deploy-linux-amd64 >SHA256SUMS)
install_release X64
check "a release of another source: built from source, with a warning" \
  "$([ $? -eq 0 ] && grep -qx installed=false "$work/output" && warned "this source is not release v$version's")" \
  "$(cat "$work/stdout")"
sh "$src/ci/github/source-digest.sh" "$src" >"$work/releases/v$version/SOURCE-DIGEST"
install_release X64
check "this source's release: its binary installed on the PATH" \
  "$([ $? -eq 0 ] && grep -qx installed=true "$work/output" && grep -qx "$work/runner/vt-deploy-bin" "$work/path" &&
     cmp -s "$work/runner/vt-deploy-bin/vt-deploy" "$build/vt-deploy" && grep -qF "vt-deploy $version" "$work/stdout" && echo ok)" \
  "$(cat "$work/stdout" "$work/output" "$work/path")"
install_release ARM64
check "a release without the runner's architecture fails the step" \
  "$([ $? -ne 0 ] && grep -qF "::error title=vt-deploy::release v$version has no vt-deploy-linux-arm64" "$work/stdout" &&
     grep -qx installed=false "$work/output" && echo ok)" "$(cat "$work/stdout")"
install_release S390X
check "a runner of another architecture fails the step" \
  "$([ $? -ne 0 ] && grep -qF "released for Linux on X64 and ARM64 runners, not S390X" "$work/stdout" && echo ok)" \
  "$(cat "$work/stdout")"
printf 'a tampered binary' >"$work/releases/v$version/vt-deploy-linux-amd64"
install_release X64
check "a binary that does not match SHA256SUMS fails the step" \
  "$([ $? -ne 0 ] && grep -qF "does not match the release's SHA256SUMS" "$work/stdout" && [ ! -s "$work/path" ] &&
     [ ! -e "$work/runner/vt-deploy-bin/vt-deploy" ] && echo ok)" "$(cat "$work/stdout")"


# The pull request comment, its step run as action.yml has it, against a
# loopback stand-in for GitHub's API: written once, then edited in place,
# never touching somebody else's comment; a token without the permission
# fails the step, naming it.
python3 "$src/tests/support/comments_api.py" "$work/api-port" "$work/api.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/api-port" ] && break; sleep 0.05; done
api="http://127.0.0.1:$(cat "$work/api-port")"
python3 -c 'import sys, yaml
steps = yaml.safe_load(open(sys.argv[1]))["runs"]["steps"]
print(next(s["run"] for s in steps if "VT_GITHUB_TOKEN" in s.get("env", {})))' "$src/action.yml" >"$work/comment-step.sh"
echo '{"action": "synchronize", "pull_request": {"number": 5}}' >"$work/event.json"
comment_step() {  # comment_step TOKEN RELEASE
  env -i PATH=/usr/bin:/bin GITHUB_ACTION_PATH="$src" GITHUB_API_URL="$api" GITHUB_REPOSITORY=acme/site \
    GITHUB_EVENT_PATH="$work/event.json" VT_GITHUB_TOKEN="$1" VT_URL="$site/preview/pr-5/" VT_RELEASE="$2" \
    VT_APP=https://www.example.com/preview/pr-5 sh -e "$work/comment-step.sh" >"$work/stdout" 2>&1
}
thread() { curl -fsS -H 'Authorization: Bearer good-token' "$api/repos/acme/site/issues/5/comments"; }
comment_step good-token rel_1
check "comment: written on the first deploy" \
  "$([ $? -eq 0 ] && thread | grep -qF "is live at $site/preview/pr-5/" && grep -qx 'POST /repos/acme/site/issues/5/comments' "$work/api.log" && echo ok)" \
  "$(cat "$work/stdout" "$work/api.log")"
comment_step good-token rel_2
check "comment: edited in place on the next" \
  "$([ $? -eq 0 ] && [ "$(thread | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" -eq 2 ] && thread | grep -qF 'Release `rel_2`' && ! thread | grep -qF 'rel_1' &&
     grep -qx 'PATCH /repos/acme/site/issues/comments/101' "$work/api.log" && thread | grep -qF 'Looks good to me' && echo ok)" \
  "$(cat "$work/stdout" "$work/api.log"; thread)"
comment_step other-token rel_3
check "comment: without the permission, the step fails naming it" \
  "$([ $? -ne 0 ] && grep -qF '::error title=vt-deploy comment::GitHub refused to list the pull request'"'"'s comments (HTTP 403): give the job `permissions: pull-requests: write`' "$work/stdout" && echo ok)" \
  "$(cat "$work/stdout")"
echo '{"ref": "refs/heads/main"}' >"$work/event.json"
comment_step good-token rel_4
check "comment: a run without a pull request fails the step" \
  "$([ $? -ne 0 ] && grep -qF 'the comment input is for pull_request workflows' "$work/stdout" && echo ok)" "$(cat "$work/stdout")"

finish
