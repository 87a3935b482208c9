#!/usr/bin/env bash
# The action's deploy step: runs vt-deploy with the action's inputs (passed
# as INPUT_* variables, never pasted into the script), writes the outputs
# url and release-id to $GITHUB_OUTPUT and a line to the job summary.
set -euo pipefail

args=(--json --yes)
[ -n "${INPUT_URL:-}" ] && args+=(--url "$INPUT_URL")
[ -n "${INPUT_SITE_URL:-}" ] && args+=(--site-url "$INPUT_SITE_URL")
[ -n "${INPUT_TRUST:-}" ] && args+=(--trust "$INPUT_TRUST")
[ "${INPUT_CREATE_APP:-false}" = "true" ] && args+=(--create-app)
delete=false
[ "${INPUT_DELETE_APP:-false}" = "true" ] && delete=true
while IFS= read -r tag; do
  tag="${tag#"${tag%%[![:space:]]*}"}"
  tag="${tag%"${tag##*[![:space:]]}"}"
  [ -n "$tag" ] && args+=(--tag "$tag")
done <<<"${INPUT_TAGS:-}"
if [ "$delete" = true ]; then args+=(--delete-app); else args+=("${INPUT_PATH:-dist}"); fi

# A token input left empty must not shadow a job without one.
[ -z "${VANTREEL_TOKEN:-}" ] && unset VANTREEL_TOKEN

set +e
result=$(vt-deploy "${args[@]}")
status=$?
set -e
# One JSON object; the fields are read with Python, which every runner has.
field() { printf '%s' "$result" | python3 -c 'import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1], {}, {"v": v}) or "")' "$1" 2>/dev/null || true; }
if [ "$status" -ne 0 ]; then
  message=$(field 'v.get("error", {}).get("message", "")')
  echo "::error title=vt-deploy failed::${message//$'\n'/ }"
  printf '### vt-deploy failed\n\n%s\n' "$message" >>"${GITHUB_STEP_SUMMARY:-/dev/null}"
  exit "$status"
fi
if [ "$delete" = true ]; then
  path=$(field 'v["path"]')
  if [ "$(field 'str(v["deleted"]).lower()')" = "true" ]; then line="Deleted the app at \`$path\`."; else line="No app at \`$path\`; nothing to delete."; fi
  echo "url=" >>"$GITHUB_OUTPUT"
  echo "release-id=" >>"$GITHUB_OUTPUT"
else
  url=$(field 'v.get("url", "")')
  release=$(field 'v["releaseId"]')
  echo "url=$url" >>"$GITHUB_OUTPUT"
  echo "release-id=$release" >>"$GITHUB_OUTPUT"
  line="Deployed release \`$release\`${url:+ — live at $url}"
fi
echo "$line" >>"${GITHUB_STEP_SUMMARY:-/dev/null}"
echo "$line"
