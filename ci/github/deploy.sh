#!/bin/sh
# The action's deploy step: runs vt-deploy with the action's inputs (passed
# as INPUT_* variables, never pasted into the script), writes the outputs
# url and release-id to $GITHUB_OUTPUT and a line to the job summary.
# POSIX sh and its built-ins alone, so that it runs in any job image (no
# bash, python3, jq or sed needed).
set -eu

set -- --json --yes
[ -n "${INPUT_URL:-}" ] && set -- "$@" --url "$INPUT_URL"
[ -n "${INPUT_SITE_URL:-}" ] && set -- "$@" --site-url "$INPUT_SITE_URL"
[ -n "${INPUT_TRUST:-}" ] && set -- "$@" --trust "$INPUT_TRUST"
[ "${INPUT_CREATE_APP:-false}" = "true" ] && set -- "$@" --create-app
delete=false
[ "${INPUT_DELETE_APP:-false}" = "true" ] && delete=true
# Tags, one per line, with the blanks around each taken off.
while IFS= read -r tag; do
  tag="${tag#"${tag%%[![:space:]]*}"}"
  tag="${tag%"${tag##*[![:space:]]}"}"
  [ -n "$tag" ] && set -- "$@" --tag "$tag"
done <<EOF
${INPUT_TAGS:-}
EOF
if [ "$delete" = true ]; then set -- "$@" --delete-app; else set -- "$@" "${INPUT_PATH:-dist}"; fi

# A token input left empty must not shadow a job without one.
[ -z "${VANTREEL_TOKEN:-}" ] && unset VANTREEL_TOKEN

# replace TEXT FROM TO: TEXT with every FROM in it made TO.
replace() {
  r="" t="$1"
  while :; do
    case "$t" in
      *"$2"*) r="$r${t%%"$2"*}$3"; t="${t#*"$2"}" ;;
      *) break ;;
    esac
  done
  printf '%s' "$r$t"
}
# Errors in the words of this integration: what a workflow author wrote is
# inputs and permissions, not vt-deploy's options. The annotation's text is
# escaped as workflow commands require, so a message cannot end it early.
fail() {  # fail STATUS MESSAGE
  annotation=$(replace "$2" "%" "%25")
  echo "::error title=vt-deploy failed::$annotation"
  printf '### vt-deploy failed\n\n%s\n' "$2" >>"${GITHUB_STEP_SUMMARY:-/dev/null}"
  exit "$1"
}
if [ -z "${VANTREEL_TOKEN:-}" ] && [ -z "${ACTIONS_ID_TOKEN_REQUEST_URL:-}" ]; then
  fail 2 "this job cannot authenticate: give it \`permissions: id-token: write\` (in the workflow or the job) to deploy as the job, or pass a stored deploy token in the \`token\` input"
fi
inputWords() {  # the message with vt-deploy's option names as this action's inputs
  m="$1"
  m=$(replace "$m" "pass --create-app to create it" "set the \`create-app: true\` input to create it")
  m=$(replace "$m" "--site-url" "the site-url input")
  m=$(replace "$m" "--create-app" "the create-app input")
  m=$(replace "$m" "--delete-app" "the delete-app input")
  m=$(replace "$m" "--url or VANTREEL_URL" "the url input")
  m=$(replace "$m" "--trust" "the trust input")
  printf '%s' "$m"
}

status=0
result=$(vt-deploy "$@") || status=$?
# One JSON object on one line, vt-deploy's own (compact, each member named
# once, every quote in a text escaped): its members are read with the
# shell's own pattern matching.
field() {  # field NAME: the text member NAME, its escapes decoded; "" when there is none
  case "$result" in
    *"\"$1\":\""*) rest="${result#*"\"$1\":\""}" ;;
    *) return 0 ;;
  esac
  out=""
  while [ -n "$rest" ]; do
    c="${rest%"${rest#?}"}"
    rest="${rest#?}"
    case "$c" in
      '"') break ;;
      \\)
        e="${rest%"${rest#?}"}"
        rest="${rest#?}"
        case "$e" in
          # A line break and the indentation after it: one blank.
          n | r | t) out="$out " rest="${rest#"${rest%%[! ]*}"}" ;;
          b | f) ;;
          u)
            hex="${rest%"${rest#????}"}"
            rest="${rest#????}"
            # The HTML-safe escapes come back; line separators are blanks,
            # and other control characters go.
            case "$hex" in
              003c) out="$out<" ;;
              003e) out="$out>" ;;
              0026) out="$out&" ;;
              2028 | 2029) out="$out " ;;
            esac
            ;;
          *) out="$out$e" ;;
        esac
        ;;
      *) out="$out$c" ;;
    esac
  done
  printf '%s' "$out"
}
flag() {  # flag NAME: the boolean member NAME, "true" or "false"; "" when there is none
  case "$result" in
    *"\"$1\":true"*) printf true ;;
    *"\"$1\":false"*) printf false ;;
  esac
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
