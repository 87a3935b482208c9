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
"$build/vt-devservice" --port 0 --data "$work/svc" --port-file "$work/port" >"$work/svc.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$work/port")"

# A project that includes the component, as a pipeline of its own would.
project="$work/project"
mkdir -p "$project/templates" "$project/dist/assets"
cp "$src/templates/vt-deploy.yml" "$project/templates/"
echo '<h1>merge request</h1>' >"$project/dist/index.html"
echo 'body{}' >"$project/dist/assets/site.css"
printf 'not a package' >"$work/fake.deb"
cat >"$project/.gitlab-ci.yml" <<YAML
stages: [deploy]
include:
  - local: templates/vt-deploy.yml
    inputs:
      job-name: preview
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/preview/mr-5
      create-app: true
      install: false
      tags: "sha=\$CI_COMMIT_SHA build=*"
  - local: templates/vt-deploy.yml
    inputs:
      job-name: preview-teardown
      url: $base/v1/releases
      audience: $base
      site-url: https://www.example.com/preview/mr-5
      delete-app: true
      install: false
  - local: templates/vt-deploy.yml
    inputs:
      job-name: tampered-package
      url: $base/v1/releases
      audience: $base
      package-url: file://$work/fake.deb
      package-sha256: "0000000000000000000000000000000000000000000000000000000000000000"
  - local: templates/vt-deploy.yml
    inputs:
      job-name: unpinned-package
      url: $base/v1/releases
      audience: $base
      package-url: file://$work/fake.deb
YAML
(cd "$project" && git init -q . && git add -A && git -c user.name=ci -c user.email=ci@example.invalid commit -qm mr)

# Runs one job of the pipeline; its log lands in $work/<job>.log.
job() {
  (cd "$project" && PATH="$build:/usr/bin:/bin" "$gcl" --force-shell-executor --home "$work/gcl-home" \
    --variable VANTREEL_OIDC_TOKEN=eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOiJ4In0.sig "$1") >"$work/$1.log" 2>&1
}

job preview
status=$?
check "the component's job deploys" "$([ $status -eq 0 ] && echo ok)" "$(cat "$work/preview.log")"
check "as the job, with its id_token" "$(has "$work/preview.log" "Authenticated with GitLab CI OIDC (trust dev-trust)")" \
  "$(cat "$work/preview.log")"
check "tags taken literally, the commit's SHA among them" \
  "$(grep -qE 'tagged sha: [0-9a-f]{40}, build: \*' "$work/preview.log" && echo ok)" "$(cat "$work/preview.log")"
check "live at the merge request's app" "$(has "$work/preview.log" "is live at $base/s/www.example.com/preview/mr-5/")" \
  "$(cat "$work/preview.log")"
check "the page is served" "$(curl -fsS "$base/s/www.example.com/preview/mr-5/" | grep -q 'merge request' && echo ok)" ""

job preview-teardown
check "the teardown job deletes the app" "$(has "$work/preview-teardown.log" "Deleted the app at /preview/mr-5")" \
  "$(cat "$work/preview-teardown.log")"

job tampered-package
status=$?
check "a package that does not match its SHA-256 is not installed" \
  "$([ $status -ne 0 ] && grep -qF "does not match package-sha256" "$work/tampered-package.log" && echo ok)" \
  "$(cat "$work/tampered-package.log")"
job unpinned-package
status=$?
check "a package without a SHA-256 is not installed" \
  "$([ $status -ne 0 ] && grep -qF "set the input package-sha256" "$work/unpinned-package.log" && echo ok)" \
  "$(cat "$work/unpinned-package.log")"

finish
