#!/usr/bin/env bash
# The shell completions and man pages as a shell meets them: the bash
# completion is sourced and queried for real; zsh and fish parse theirs;
# mandoc lints the man pages. Prints "N passed, M failed".
#   tests/completion_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
passed=0 failed=0
check() {  # check NAME WANT GOT
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$1" "$2" "$3"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dist" "$work/docs"
touch "$work/site.zip" "$work/OLD.ZIP" "$work/notes.txt"

# Completes `words...` as typed at the end of the line; prints the candidates sorted.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local fn
  fn=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

source "$src/completions/vt-deploy.bash"
check "registered for vt-deploy" "complete -F _vt_deploy vt-deploy" "$(complete -p vt-deploy)"
check "registered for vt-devservice" "complete -F _vt_devservice vt-devservice" "$(complete -p vt-devservice)"
check "options" "--create-app --delete-app --help --json --site-url --tag --trust --url --version --yes " \
  "$(complete_line vt-deploy --)"
check "options by prefix" "--site-url " "$(complete_line vt-deploy --si)"
check "--tag takes a value" "" "$(complete_line vt-deploy --tag '')"
check "--url takes a value" "" "$(complete_line vt-deploy --yes --url '')"
cd "$work"
check "path: folders and .zip files" "OLD.ZIP dist docs site.zip " "$(complete_line vt-deploy --yes '')"
check "path by prefix" "dist docs " "$(complete_line vt-deploy d)"
check "devservice subcommand" "token " "$(complete_line vt-devservice t)"
check "token options" "--site " "$(complete_line vt-devservice token --si)"
check "token options, all of them" "--app --data --endpoint --lifetime --site " "$(complete_line vt-devservice token --)"
check "the service's options, not the token's" "--access-log " "$(complete_line vt-devservice --ac)"
cd - >/dev/null

# zsh and fish complete for real: zsh interactive on a pseudo-terminal,
# fish through `complete -C`.
if command -v zsh >/dev/null; then
  check "zsh parses its completion" "0" "$(zsh -n "$src/completions/_vt-deploy"; echo $?)"
  zsh_complete() { timeout 20 zsh -f "$src/tests/zsh_complete.zsh" "$src" "$1"; }
  check "zsh: vt-deploy options" "--json " "$(zsh_complete 'vt-deploy --j')"
  check "zsh: token options" "--app --data --endpoint --lifetime --site " "$(zsh_complete 'vt-devservice token --')"
  check "zsh: the service's options" "--access-log " "$(zsh_complete 'vt-devservice --ac')"
fi
if command -v fish >/dev/null; then
  for f in "$src"/completions/*.fish; do check "fish parses $(basename "$f")" "0" "$(fish -n "$f"; echo $?)"; done
  fish_complete() { fish -c "source $src/completions/$1.fish; complete -C '$2'" | cut -f1 | sort | tr '\n' ' '; }
  check "fish: vt-deploy options" "--json " "$(fish_complete vt-deploy 'vt-deploy --j')"
  check "fish: token options" "--app --data --endpoint --lifetime --site " "$(fish_complete vt-devservice 'vt-devservice token --')"
  check "fish: the service's options" "--access-log " "$(fish_complete vt-devservice 'vt-devservice --ac')"
fi
if command -v mandoc >/dev/null; then
  for page in "$src"/man/*.1; do check "mandoc lints $(basename "$page") clean" "" "$(mandoc -T lint -W warning "$page" 2>&1)"; done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
