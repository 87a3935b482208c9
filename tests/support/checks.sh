# Sourced by the shell tests: counts checks and reports the ones that fail.
#   check NAME RESULT DETAIL   passes when RESULT is "ok"; else prints NAME and DETAIL
#   has FILE TEXT              "ok" when FILE holds TEXT, "no" otherwise
#   finish                     prints "N passed, M failed" and fails when any did
#   programs BUILD DIR         makes DIR a folder of the programs under test,
#                              for PATH: BUILD's, with VT_DEPLOY_UNDER_TEST
#                              (when set) as vt-deploy
passed=0 failed=0
check() {
  if [ "$2" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n%s\n' "$1" "$3"; fi
}
has() { grep -qF -- "$2" "$1" && echo ok || echo no; }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
programs() {
  mkdir -p "$2"
  ln -sf "$(realpath "${VT_DEPLOY_UNDER_TEST:-$1/vt-deploy}")" "$2/vt-deploy"
  ln -sf "$(realpath "$1/vt-devservice")" "$2/vt-devservice"
}
