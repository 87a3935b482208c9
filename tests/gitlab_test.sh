#!/usr/bin/env bash
# The GitLab component as GitLab runs it: a pipeline that includes it with
# inputs, run by gitlab-ci-local (a local GitLab CI runner from npm, shell
# executor) against vt-devservice, with the built vt-deploy on the PATH.
# Prints "N passed, M failed".
#   tests/gitlab_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1" build="$2"
source "$src/tests/support/checks.sh"

# 4.70 runs on Debian's Node 18 and 20; later ones need a newer Node.
tools="$build/gitlab-tools"
gcl="$tools/node_modules/.bin/gitlab-ci-local"
if [ ! -x "$gcl" ]; then
  mkdir -p "$tools"
  (cd "$tools" && npm install --silent --no-audit --no-fund gitlab-ci-local@4.70.1 >/dev/null 2>&1) ||
    { echo "FAIL cannot install gitlab-ci-local from npm"; exit 1; }
fi
for tool in git rsync; do command -v "$tool" >/dev/null || { echo "FAIL $tool is needed"; exit 1; }; done

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
programs "$build" "$work/programs"
"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" >"$work/svc.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"
site="http://www.example.com.localhost:$(cat "$work/port")"

# A project that includes the component, as a pipeline of its own would: a
# merge request's review app (its environment's URL the live one, a stop
# job that tears it down), and jobs whose package does not check out.
project="$work/project"
mkdir -p "$project/templates" "$project/dist/assets" "$work/packages"
cp "$src/templates/vt-deploy.yml" "$project/templates/"
echo '<h1>merge request</h1>' >"$project/dist/index.html"
echo 'body{}' >"$project/dist/assets/site.css"
# Published binaries: this build's, listed; a tampered one; one unlisted.
case "$(uname -m)" in aarch64) bin=vt-deploy-linux-arm64 ;; *) bin=vt-deploy-linux-amd64 ;; esac
mkdir -p "$work/published" "$work/unlisted"
cp "$work/programs/vt-deploy" "$work/published/$bin"
(cd "$work/published" && sha256sum "$bin" >SHA256SUMS)
printf 'not vt-deploy' >"$work/packages/$bin"
echo "0000000000000000000000000000000000000000000000000000000000000000  $bin" >"$work/packages/SHA256SUMS"
printf 'not vt-deploy' >"$work/unlisted/$bin" && : >"$work/unlisted/SHA256SUMS"
cat >"$project/.gitlab-ci.yml" <<YAML
stages: [deploy]
include:
  - local: templates/vt-deploy.yml
    inputs:
      job-name: review
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/preview/mr-\$CI_MERGE_REQUEST_IID
      create-app: true
      install: false
      tags: "sha=\$CI_COMMIT_SHA build=*"
      environment: review/mr-\$CI_MERGE_REQUEST_IID
      auto-stop-in: 2 days
      rules:
        - if: \$CI_PIPELINE_SOURCE == "merge_request_event"
      stop-rules:
        - if: \$CI_PIPELINE_SOURCE == "merge_request_event"
          when: manual
          allow_failure: true
  - local: templates/vt-deploy.yml
    inputs:
      job-name: missing-app
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/preview/none
      install: false
  - local: templates/vt-deploy.yml
    inputs:
      job-name: installed
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/installed
      create-app: true
      package-base: file://$work/published
  - local: templates/vt-deploy.yml
    inputs:
      job-name: noted
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/preview/mr-\$CI_MERGE_REQUEST_IID
      create-app: true
      install: false
      comment: true
  - local: templates/vt-deploy.yml
    inputs:
      job-name: tampered-package
      url: $base/v1/releases
      audience: $base
      package-base: file://$work/packages
  - local: templates/vt-deploy.yml
    inputs:
      job-name: unlisted-package
      url: $base/v1/releases
      audience: $base
      package-base: file://$work/unlisted
YAML
(cd "$project" && git init -q . && git add -A && git -c user.name=ci -c user.email=ci@example.invalid commit -qm mr)

# Runs jobs of the pipeline as a merge request's pipeline would; the log
# lands in $work/<first job>.log. $ignored names more predefined variables
# the call sets.
job() {
  (cd "$project" && PATH="$work/programs:/usr/bin:/bin" "$gcl" --force-shell-executor --home "$work/gcl-home" \
    --variable VANTREEL_OIDC_TOKEN=eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.sig \
    --ignore-predefined-vars "CI_PIPELINE_SOURCE${ignored:+,$ignored}" --variable CI_PIPELINE_SOURCE=merge_request_event \
    --variable CI_MERGE_REQUEST_IID=5 "$@") >"$work/$1.log" 2>&1
}

job review
status=$?
check "the review job deploys" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/review.log")"
check "as the job, with its id_token" "$(has "$work/review.log" "Authenticated with GitLab CI OIDC (trust dev-trust)")" \
  "$(cat "$work/review.log")"
check "tags taken literally, the commit's SHA among them" \
  "$(grep -qE 'tagged sha: [0-9a-f]{40}, build: \*' "$work/review.log" && echo ok)" "$(cat "$work/review.log")"
check "the merge request's app is live" "$(has "$work/review.log" "Live at $site/preview/mr-5/")" \
  "$(cat "$work/review.log")"
check "the page is served" "$(curl -fsS "$site/preview/mr-5/" | grep -q 'merge request' && echo ok)" ""
dotenv=$(find "$project/.gitlab-ci-local" -name vt-deploy.env -path '*review*' | head -n 1)
check "the environment's URL, through a dotenv report" \
  "$([ -n "$dotenv" ] && grep -qx "VT_URL=$site/preview/mr-5/" "$dotenv" && echo ok)" \
  "$(cat "$dotenv" 2>/dev/null) $(ls -R "$project/.gitlab-ci-local" 2>/dev/null | head -20)"

# The environment as GitLab reads it from the rendered pipeline (includes
# and extends expanded): named for the merge request, its URL the dotenv's,
# stopped by the stop job, which is there wherever the review job is.
(cd "$project" && PATH="$work/programs:/usr/bin:/bin" "$gcl" --home "$work/gcl-home" --ignore-predefined-vars CI_PIPELINE_SOURCE --variable CI_PIPELINE_SOURCE=merge_request_event \
  --variable CI_MERGE_REQUEST_IID=5 --preview) >"$work/pipeline.yml" 2>/dev/null
check "review job: environment, dotenv, on_stop and auto_stop_in" "$(python3 - "$work/pipeline.yml" <<'PY'
import sys, yaml
jobs = yaml.safe_load(open(sys.argv[1]))
review, stop = jobs["review"], jobs["review-stop"]
env, stopenv = review.get("environment") or {}, stop.get("environment") or {}
ok = (env.get("name") == "review/mr-$CI_MERGE_REQUEST_IID" and env.get("url") == "$VT_URL"
      and env.get("on_stop") == "review-stop" and env.get("auto_stop_in") == "2 days"
      and review["artifacts"]["reports"]["dotenv"] == "vt-deploy.env"
      and stopenv == {"name": "review/mr-$CI_MERGE_REQUEST_IID", "action": "stop"}
      and review["rules"][0]["if"] == stop["rules"][0]["if"] and stop["rules"][0]["when"] == "manual"
      and stop["variables"]["GIT_STRATEGY"] == "none")
print("ok" if ok else yaml.safe_dump({"review": review, "stop": stop}))
PY
)" ""
# A pipeline that is not a merge request's has no review app.
(cd "$project" && PATH="$work/programs:/usr/bin:/bin" "$gcl" --home "$work/gcl-home" --list-json) 2>/dev/null >"$work/push-jobs.json"
check "not a merge request: no review app" \
  "$(python3 -c 'import json,sys; n=[j["name"] for j in json.load(open(sys.argv[1])) if j.get("when")!="never"]; print("no" if "review" in n else "ok")' \
    "$work/push-jobs.json")" "$(cat "$work/push-jobs.json")"

job review-stop --manual review-stop
check "the stop job tears the app down" "$(has "$work/review-stop.log" "Deleted the app at /preview/mr-5")" \
  "$(cat "$work/review-stop.log")"
check "the page is gone" "$(curl -s -o /dev/null -w '%{http_code}' "$site/preview/mr-5/" | grep -qx 404 && echo ok)" ""

# A deploy that fails says why in the job's log, and fails the job.
job missing-app
status=$?
check "a failed deploy's error is in the job log, in the component's words" \
  "$([ $status -ne 0 ] && grep -qF 'vt-deploy failed: no app serves /preview/none; set the create-app input to true to create it' "$work/missing-app.log" && echo ok)" \
  "$(cat "$work/missing-app.log")"

# The published binary, checked against SHA256SUMS, installed and run.
job installed
status=$?
check "the published binary is installed and deploys" \
  "$([ $status -eq 0 ] && has "$work/installed.log" "Live at $site/installed/")" "$(cat "$work/installed.log")"
job tampered-package
status=$?
check "a binary that does not match the release's SHA256SUMS is not installed" \
  "$([ $status -ne 0 ] && grep -qF "does not match its SHA-256" "$work/tampered-package.log" && echo ok)" \
  "$(cat "$work/tampered-package.log")"
job unlisted-package
status=$?
check "a binary the release's SHA256SUMS does not list is not installed" \
  "$([ $status -ne 0 ] && grep -qF "does not list $bin" "$work/unlisted-package.log" && echo ok)" \
  "$(cat "$work/unlisted-package.log")"


# The merge request's note, against a loopback stand-in for GitLab's API:
# written once, then edited in place, somebody else's note untouched; a
# token GitLab refuses fails the job, saying what the token needs.
python3 "$src/tests/support/comments_api.py" "$work/api-port" "$work/api.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/api-port" ] && break; sleep 0.05; done
api="http://127.0.0.1:$(cat "$work/api-port")"
noted() {  # noted TOKEN
  ignored=CI_API_V4_URL,CI_PROJECT_ID job noted --variable "CI_API_V4_URL=$api/api/v4" \
    --variable CI_PROJECT_ID=42 --variable "VT_COMMENT_TOKEN=$1"
}
notes() { curl -fsS -H 'PRIVATE-TOKEN: good-token' "$api/api/v4/projects/42/merge_requests/5/notes"; }
noted good-token
check "comment: the merge request's note written" \
  "$([ $? -eq 0 ] && notes | grep -qF "is live at $site/preview/mr-5/" && has "$work/noted.log" "Noted the preview on merge request !5")" \
  "$(cat "$work/noted.log" "$work/api.log")"
first=$(notes | grep -o 'Release `rel_[0-9a-f]*`')
noted good-token
check "comment: edited in place on the next deploy" \
  "$([ $? -eq 0 ] && [ "$(notes | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')" -eq 2 ] &&
     ! notes | grep -qF "$first" && grep -qx 'PUT /api/v4/projects/42/merge_requests/5/notes/101' "$work/api.log" &&
     notes | grep -qF 'Looks good to me' && echo ok)" "$(cat "$work/noted.log" "$work/api.log"; notes)"
noted wrong-token
check "comment: a token GitLab refuses fails the job, saying why" \
  "$([ $? -ne 0 ] && has "$work/noted.log" "vt-deploy failed: GitLab refused the merge request's notes: VT_COMMENT_TOKEN needs the api scope")" \
  "$(cat "$work/noted.log")"

finish
