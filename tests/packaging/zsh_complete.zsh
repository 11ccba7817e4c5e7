# Completes LINE as zsh's Tab would, in an interactive zsh on a pseudo-
# terminal with the completion folder first in $fpath, and prints the
# candidates offered, one a line.
#   zsh -f zsh_complete.zsh COMPLETION-FOLDER LINE
zmodload zsh/zpty || exit 2
local dir=$1 line=$2 out=$(mktemp)
zpty z "HITS=${(q)out} zsh -f -i"
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
# No listing, no menu: nothing may wait for a key.
zpty -w z 'unsetopt auto_list list_ambiguous auto_menu menu_complete; setopt no_beep'
# Every candidate passes through compadd; calls that only ask for matches
# (-O, -A, -D) are the completion system's own.
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -O hits "$@"
  print -rl -- $hits >> $HITS
  builtin compadd "$@"
}'
zpty -w z '_capture() { zle complete-word; print -r -- "<<done>>" >> $HITS }; zle -N _capture; bindkey "^T" _capture'
zpty -w -n z "$line"$'\x14'
local i junk
for (( i = 0; i < 400; i++ )); do
  grep -q '^<<done>>$' $out 2>/dev/null && break
  zpty -r -t z junk 2>/dev/null
  sleep 0.05
done
zpty -d z
grep -v '^<<done>>$' $out
rm -f $out
(( i < 400 ))
