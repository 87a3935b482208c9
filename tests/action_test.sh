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
mkdir -p "$work/dist/assets"
echo '<h1>preview</h1>' >"$work/dist/index.html"
echo 'body{}' >"$work/dist/assets/site.css"

# Runs the action's deploy step with the given INPUT_* assignments.
step() {
  : >"$work/output"
  : >"$work/summary"
  env -i PATH="$build:/usr/bin:/bin" HOME="$work" GITHUB_OUTPUT="$work/output" GITHUB_STEP_SUMMARY="$work/summary" \
    ACTIONS_ID_TOKEN_REQUEST_URL="http://127.0.0.1:$(cat "$work/token-port")/token?api-version=2.0" \
    ACTIONS_ID_TOKEN_REQUEST_TOKEN=request-credential INPUT_URL="$base/v1/releases" "$@" \
    bash "$src/ci/github/deploy.sh" >"$work/stdout" 2>"$work/stderr"
}

step INPUT_PATH="$work/dist" INPUT_SITE_URL=https://www.example.com/preview/pr-1 INPUT_CREATE_APP=true \
  INPUT_TAGS=$'sha=4f2a\n  build=7  \n\nnightly'
status=$?
check "deploy exits 0" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stderr")"
check "url output" "$(has "$work/output" "url=$base/s/www.example.com/preview/pr-1/")" "$(cat "$work/output")"
check "release-id output" "$(grep -qE '^release-id=rel_[0-9a-f]+$' "$work/output" && echo ok)" "$(cat "$work/output")"
check "job summary line" "$(has "$work/summary" "live at $base/s/www.example.com/preview/pr-1/")" "$(cat "$work/summary")"
check "authenticated as the job" "$(has "$work/stderr" "Authenticated with GitHub Actions OIDC")" "$(cat "$work/stderr")"
check "audience is the endpoint's origin" "$(has "$work/audiences" "$base")" "$(cat "$work/audiences")"
check "the page is served" "$(curl -fsS "$base/s/www.example.com/preview/pr-1/" | grep -q preview && echo ok)" ""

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
check "failure annotation" "$(has "$work/stdout" "::error title=vt-deploy failed::no app serves /preview/pr-2")" "$(cat "$work/stdout")"
check "failure in the summary" "$(has "$work/summary" "vt-deploy failed")" "$(cat "$work/summary")"

: >"$work/output"
env -i PATH=/usr/bin:/bin GITHUB_OUTPUT="$work/output" GITHUB_ACTION_PATH="$src" RUNNER_OS=Linux RUNNER_ARCH=X64 \
  bash "$src/ci/github/cache-key.sh"
check "cache key from the action's sources" "$(grep -qE '^key=vt-deploy-Linux-X64-.+-[0-9a-f]{20}$' "$work/output" && echo ok)" \
  "$(cat "$work/output")"

# The GitLab component's job, rendered with its inputs as GitLab would and
# its script run with the job's variables and id_token (the package install
# of before_script is left out: the built binaries are on the PATH).
cat >"$work/gitlab.py" <<'PY'
import os, re, subprocess, sys, yaml
src, inputs = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
header, job_text = open(os.path.join(src, "templates/vt-deploy.yml")).read().split("\n---\n", 1)
declared = yaml.safe_load(header)  # one key, GitLab's, holding the inputs
defaults = {k: v.get("default") for k, v in declared[next(iter(declared))]["inputs"].items()}
values = {**defaults, **inputs}
def render(m):
    v = values[m.group(1)]
    return ("true" if v else "false") if isinstance(v, bool) else str(v)
job = yaml.safe_load(re.sub(r"\$\[\[ inputs\.([a-z-]+) \]\]", render, job_text))
(name, body), = job.items()
env = {"PATH": os.environ["PATH"], "CI_COMMIT_SHA": "4f2a9c", "CI_PIPELINE_IID": "12",
       "VANTREEL_OIDC_TOKEN": "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.sig"}
for k, v in body["variables"].items():
    assert isinstance(v, str), (k, v)  # GitLab takes only texts
    env[k] = re.sub(r"\$(\w+)", lambda m: env.get(m.group(1), ""), v)
assert body["id_tokens"]["VANTREEL_OIDC_TOKEN"]["aud"] == values["audience"], body["id_tokens"]
sys.exit(subprocess.run(["sh", "-ec", "\n".join(body["script"])], env=env).returncode)
PY
PATH="$build:/usr/bin:/bin" python3 "$work/gitlab.py" "$src" url="$base/v1/releases" audience="$base" \
  site-url=https://www.example.com/preview/mr-3 create-app=true path="$work/dist" >"$work/stdout" 2>"$work/stderr"
status=$?
check "GitLab component deploys" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/stdout" "$work/stderr")"
check "GitLab component authenticates as the job" "$(has "$work/stdout" "Authenticated with GitLab CI OIDC (trust dev-trust)")" \
  "$(cat "$work/stdout")"
check "GitLab component tags" "$(has "$work/stdout" "tagged sha: 4f2a9c, pipeline: 12")" "$(cat "$work/stdout")"
check "GitLab component live URL" "$(has "$work/stdout" "is live at $base/s/www.example.com/preview/mr-3/")" "$(cat "$work/stdout")"
PATH="$build:/usr/bin:/bin" python3 "$work/gitlab.py" "$src" url="$base/v1/releases" audience="$base" \
  site-url=https://www.example.com/preview/mr-3 delete-app=true >"$work/stdout" 2>"$work/stderr"
check "GitLab component teardown" "$(has "$work/stdout" "Deleted the app at /preview/mr-3")" "$(cat "$work/stdout" "$work/stderr")"

finish
