# Completes a command line in a real interactive zsh, on a pseudo-terminal,
# with the completion functions in SRC/completions, and prints the
# candidates offered, sorted, each followed by a space.
#   zsh -f tests/zsh_complete.zsh SRC 'vt-devservice token --'
src=$1 line=$2
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='' PROMPT='' RPROMPT=''; fpath=($src/completions \$fpath); autoload -Uz compinit; compinit -u -D"
# The commands need not be installed; every candidate handed to compadd is
# printed between markers. Neither a marker nor READY appears in the lines
# as typed: the terminal may echo those after the shell has begun to run
# them, and an echo must not pass for output.
zpty -w z "vt-deploy() {}; vt-devservice() {}"
zpty -w z "compadd() { builtin compadd -O __hits \"\$@\"; local h o='<' c='>'; for h in \$__hits; do print -r -- \"\$o\$o\$h\$c\$c\"; done; builtin compadd \"\$@\" }"
zpty -w z "echo RE''ADY"
zpty -r z _ '*READY*'
zpty -w z "$line"$'\t'
out="" chunk=""
for _ in {1..30}; do
  sleep 0.1
  while zpty -r -t z chunk; do out+=$chunk; done
  [[ $out == *$'\a'* || $out == *'<<'* && $out == *$line*$'\n'* ]] && break
done
sleep 0.3
while zpty -r -t z chunk; do out+=$chunk; done
zpty -d z
print -r -- "$out" | grep -o '<<[^>]*>>' | sed 's/^<<//; s/>>$//' | sort -u | tr '\n' ' '
