# Completes LINE as bash's Tab would: the words split as readline splits them
# (at blanks, and each run of COMP_WORDBREAKS' "=" and ":" a word of its own),
# then the function that `complete -p oskadi-dfu` names. Prints the candidates.
# Without COMPLETION-FILE, bash-completion's loader finds the installed one.
#   bash bash_complete.sh LINE [COMPLETION-FILE]
source /usr/share/bash-completion/bash_completion
line=$1
if [ -n "${2:-}" ]; then source "$2"; else _completion_loader oskadi-dfu; fi
registered=$(complete -p oskadi-dfu) || exit 1
function=${registered#*-F } function=${function%% *}
COMP_WORDS=()
rest=$line
while [[ $rest =~ ^[[:space:]]*([=:]+|[^[:space:]=:]+) ]]; do
  COMP_WORDS+=("${BASH_REMATCH[1]}")
  rest=${rest:${#BASH_REMATCH[0]}}
done
[[ $line =~ [[:space:]]$ ]] && COMP_WORDS+=("")  # a new word, empty so far
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$line COMP_POINT=${#line}
"$function" oskadi-dfu "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
