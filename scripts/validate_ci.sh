#!/usr/bin/env bash
# Validates the CI integration as the CI systems would read it: action.yml,
# the release workflow and every GitHub workflow in the README against the
# Actions schemas (the
# action-validator npm package, run with Node from Debian); the GitLab
# component, the Bitbucket Pipelines file and the README's GitLab recipes as YAML. Prints
# "N passed, M failed".
#   bash scripts/validate_ci.sh
set -uo pipefail
cd "$(dirname "$0")/.."
tools=build/ci-tools
if [ ! -x "$tools/node_modules/.bin/action-validator" ]; then
  command -v npm >/dev/null || bash scripts/deps.sh --with nodejs npm
  mkdir -p "$tools"
  (cd "$tools" && npm install --silent --no-audit --no-fund @action-validator/cli@0.6.0 @action-validator/core@0.6.0 >/dev/null)
fi
python3 -c 'import yaml' 2>/dev/null || bash scripts/deps.sh --with python3-yaml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The README's yaml blocks, each tagged with the section it stands in.
python3 - README.md "$work" <<'PY'
import re, sys
section, n, out = "", 0, sys.argv[2]
lines = open(sys.argv[1]).read().split("\n")
i = 0
while i < len(lines):
    if lines[i].startswith("### "):
        section = lines[i][4:].strip().split()[0].lower()
    if lines[i].strip() == "```yaml":
        j = i + 1
        while lines[j].strip() != "```":
            j += 1
        n += 1
        open(f"{out}/{section}-{n}.yml", "w").write("\n".join(lines[i + 1:j]) + "\n")
        i = j
    i += 1
PY
passed=0 failed=0
run() {  # run NAME COMMAND...
  if out=$("${@:2}" 2>&1); then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n%s\n' "$1" "$out"; fi
}
run "action.yml" "$tools/node_modules/.bin/action-validator" action.yml
for f in .github/workflows/*.yml; do run "workflow $f" "$tools/node_modules/.bin/action-validator" "$f"; done
for f in "$work"/github-*.yml; do run "README workflow $(basename "$f")" "$tools/node_modules/.bin/action-validator" "$f"; done
yamlok() { python3 -c 'import sys, yaml; list(yaml.safe_load_all(open(sys.argv[1])))' "$1"; }
run "GitLab component" yamlok templates/vt-deploy.yml
run "Bitbucket Pipelines file" yamlok templates/bitbucket-pipelines.yml
for f in "$work"/gitlab-*.yml; do run "README recipe $(basename "$f")" yamlok "$f"; done
count=$(ls "$work"/github-*.yml | wc -l)
[ "$count" -ge 2 ] || { failed=$((failed + 1)); echo "FAIL the README has $count GitHub workflows, expected 2"; }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
