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

# Errors in the words of this integration: what a workflow author wrote is
# inputs and permissions, not vt-deploy's options.
fail() {  # fail STATUS MESSAGE
  echo "::error title=vt-deploy failed::${2//$'\n'/ }"
  printf '### vt-deploy failed\n\n%s\n' "$2" >>"${GITHUB_STEP_SUMMARY:-/dev/null}"
  exit "$1"
}
if [ -z "${VANTREEL_TOKEN:-}" ] && [ -z "${ACTIONS_ID_TOKEN_REQUEST_URL:-}" ]; then
  fail 2 "this job cannot authenticate: give it \`permissions: id-token: write\` (in the workflow or the job) to deploy as the job, or pass a stored deploy token in the \`token\` input"
fi
inputWords() {  # the message with vt-deploy's option names as this action's inputs
  local m="$1"
  m=${m//"pass --create-app to create it"/"set the \`create-app: true\` input to create it"}
  m=${m//--site-url/the site-url input}
  m=${m//--create-app/the create-app input}
  m=${m//--delete-app/the delete-app input}
  m=${m//"--url or VANTREEL_URL"/"the url input"}
  m=${m//--trust/the trust input}
  printf '%s' "$m"
}

set +e
result=$(vt-deploy "${args[@]}")
status=$?
set -e
# One JSON object on one line, vt-deploy's own (compact, each member
# named once, every quote in a text escaped): its members are read with
# bash alone, which every job image that runs this step has; no python3
# or jq is needed.
field() {  # field NAME: the text member NAME, its escapes decoded; "" when there is none
  local re="\"$1\":\"(([^\"\\\\]|\\\\.)*)\""
  [[ $result =~ $re ]] || return 0
  printf '%b' "${BASH_REMATCH[1]}"
}
flag() {  # flag NAME: the boolean member NAME, "true" or "false"; "" when there is none
  local re="\"$1\":(true|false)"
  [[ $result =~ $re ]] && printf '%s' "${BASH_REMATCH[1]}"
  return 0
}
if [ "$status" -ne 0 ]; then
  message=$(field message)
  [ -n "$message" ] || message="vt-deploy exited with $status and no result (see the log above)"
  fail "$status" "$(inputWords "$message")"
fi
if [ "$delete" = true ]; then
  path=$(field path)
  deleted=$(flag deleted)
  if [ -z "$path" ] || [ -z "$deleted" ]; then
    echo "::error title=vt-deploy::the delete succeeded, but its result could not be read: $result"
    exit 1
  fi
  if [ "$deleted" = true ]; then line="Deleted the app at \`$path\`."; else line="No app at \`$path\`; nothing to delete."; fi
  echo "url=" >>"$GITHUB_OUTPUT"
  echo "release-id=" >>"$GITHUB_OUTPUT"
else
  url=$(field url)
  release=$(field releaseId)
  # A deploy that says it succeeded but names no release is not passed on
  # as one.
  if [ -z "$release" ]; then
    echo "::error title=vt-deploy::the deploy exited 0, but its result could not be read: $result"
    exit 1
  fi
  echo "url=$url" >>"$GITHUB_OUTPUT"
  echo "release-id=$release" >>"$GITHUB_OUTPUT"
  line="Deployed release \`$release\`${url:+ — live at $url}"
fi
echo "$line" >>"${GITHUB_STEP_SUMMARY:-/dev/null}"
echo "$line"
