# bash completion for oskadi-dfu                           -*- shell-script -*-
# Commands, their options, files by kind, and for --device and --serial the
# devices that `oskadi-dfu list` shows at the moment of completion.

# The values of `list` in the given awk fields ($1 index, $2 path, $5 serial),
# one a line; "-" and "?" (no serial, an unreadable one) are no values.
_oskadi_dfu_list()
{
    local tool=$1
    [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
    "$tool" list 2>/dev/null |
        awk -v fields="$2" '{ n = split(fields, f, " "); for (i = 1; i <= n; i++) if ($f[i] != "-" && $f[i] != "?") print $f[i] }'
}

_oskadi_dfu()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'encrypt decrypt info pack list flash verify backup erase leave unprotect options station ledger' -- "$cur"))
        fi
        return
    fi

    local firmware='@(dfu|hex|elf|bin|raw)' options files=
    case ${words[1]} in
        info) options='--password-stdin' files=dfu ;;
        encrypt | decrypt) options='--raw --password-stdin' files=dfu ;;
        pack) options='--vid --pid --version --alt --name --element --input -o --encrypt --password-stdin' ;;
        list) options='--verbose' ;;
        flash) options='--verify --skip-unchanged --leave --leave-address --device --serial --all --wait --ledger --stamp --stamp-from --stamp-step --keep --password-stdin --address --raw-suffix' files=$firmware ;;
        verify) options='--device --serial --wait --password-stdin --address --raw-suffix' files=$firmware ;;
        backup) options='--device --serial --wait --password-stdin' files=dfu ;;
        erase) options='--mass --device --serial --wait' ;;
        leave) options='--address --device --serial --wait' ;;
        unprotect) options='--force --timeout --device --serial --wait' ;;
        options) options='--json --set --yes --force --irreversible --device --serial --wait' ;;
        station) options='--verify --leave --skip-unchanged --again --count --log --ledger --stamp --stamp-from --stamp-step --keep --address --raw-suffix --password-stdin' files=$firmware ;;
        ledger) options='--ledger --serial --stamp --day --counts --csv --new-counter --step --pending' ;;
        *) return ;;
    esac

    # After "--" every word is a file.
    local i
    for ((i = 2; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            [[ $files ]] && _filedir "$files"
            return
        fi
    done

    local value fields=
    case $prev in
        --device) fields='1 2' ;;
        --serial) fields=5 ;;
        --log)
            _filedir jsonl
            return
            ;;
        --input)
            _filedir '@(hex|elf)'
            return
            ;;
        -o)
            _filedir dfu
            return
            ;;
        --element)
            # ADDRESS=FILE: the file after the "=", which ends bash's word.
            if [[ $cur == *=* ]]; then
                cur=${cur#*=}
                _filedir bin
            fi
            return
            ;;
        --ledger | --stamp | --stamp-from | --stamp-step | --keep | --day | --new-counter | --step)
            return
            ;;
        --vid | --pid | --version | --alt | --name | --address | --leave-address | --count | --timeout | --wait | --set)
            # A number or a name of the user's; --wait's is optional, and a
            # file may follow it.
            [[ $prev == --wait && $cur != [0-9]* && $files ]] && _filedir "$files"
            return
            ;;
    esac
    if [[ $fields ]]; then
        COMPREPLY=()
        while IFS= read -r value; do
            [[ $value == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$value")")
        done < <(_oskadi_dfu_list "${words[0]}" "$fields")
        __ltrim_colon_completions "$cur"
        return
    fi
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    elif [[ $files ]]; then
        _filedir "$files"
    fi
} &&
    complete -F _oskadi_dfu oskadi-dfu

# ex: filetype=sh
