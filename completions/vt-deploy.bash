# bash completion for vt-deploy
_vt_deploy() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  case "$prev" in
    # These take a value the shell cannot guess: offer nothing.
    --url|-url|--site-url|-site-url|--tag|-tag|--trust|-trust) COMPREPLY=(); return 0 ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "--yes -y --url --tag --site-url --create-app --delete-app --trust --json --version --help" -- "$cur"))
    return 0
  fi
  # The path: a folder to zip, or a .zip to upload.
  local IFS=$'\n'
  COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[zZ][iI][pP]' -- "$cur"))
  compopt -o filenames 2>/dev/null
  return 0
}
complete -F _vt_deploy vt-deploy

_vt_devservice() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  case "$prev" in
    --data|--port-file|--tls-cert|--tls-key|--access-log) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return 0 ;;
    --listen|--port|--public-url|--max-uploads|--max-connections|--forget-unused-after|--refuse-exchange|--refuse-description|--site|--app|--endpoint|--lifetime)
      COMPREPLY=(); return 0 ;;
  esac
  if [[ "${COMP_WORDS[1]}" == token ]]; then
    COMPREPLY=($(compgen -W "--site --app --data --endpoint --lifetime" -- "$cur"))
  elif [[ $COMP_CWORD -eq 1 && "$cur" != -* ]]; then
    COMPREPLY=($(compgen -W "token" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "--listen --port --data --port-file --public-url --max-uploads --max-connections --forget-unused-after --no-spa-fallback --access-log --tls-cert --tls-key --refuse-exchange --refuse-description --version" -- "$cur"))
  fi
  return 0
}
complete -F _vt_devservice vt-devservice
