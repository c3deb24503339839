# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for zelmprog                               -*- shell-script -*-

# The ports `zelmprog list` names (its words that are /dev paths); without
# it, the adapter ports the file system shows.
_zelmprog_ports()
{
    local cmd=$1 out word IFS=$' \t\n'
    if out=$("$cmd" list 2>/dev/null) && [[ -n $out ]]; then
        for word in $(set -f; printf '%s\n' $out); do
            [[ $word =~ ^/dev/[[:alnum:]_./:+@-]+$ ]] && printf '%s\n' "$word"
        done
    else
        compgen -G '/dev/ttyUSB*'
        compgen -G '/dev/ttyACM*'
        compgen -G '/dev/serial/by-id/*'
    fi
    printf '%s\n' sim:89S51 sim:89S52 sim:89S8253
}

_zelmprog()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        # -s: --port=NAME completes as --port NAME; -n :: sim:89S52 is one word.
        _init_completion -s -n : || return
    else
        # Without bash-completion: the words as bash split them (no colon
        # rejoining, so sim: names complete only from their start).
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]}
    fi

    local commands='list info erase lock blank-check write verify read checksum records
        stats run serials serve'
    local options='-P --port -c --chip --format --no-verify --lock --all -q --quiet -v
        --verbose --json --log --version -h --help --ports-from --all-ports --fail-fast
        --report --log-dir --repeat --fill --serial --serial-at --serial-size --serial-format
        --serial-step --serial-list --serial-overwrite --records --save-job --from --to
        --number --on --result --command --csv --html --size --product'
    # The simulated chips are ports (-P sim:89S52), not values of --chip.
    local chips='auto 89S51 89S52 89S8253'

    # serve has options of its own.
    if [[ ${words[1]} == serve ]] && ((cword > 1)); then
        case $prev in
            --socket-group)
                COMPREPLY=($(compgen -g -- "$cur"))
                ;;
            --jobs)
                COMPREPLY=($(compgen -d -- "$cur"))
                ;;
            --listen) ;;
            --control | --token-file | --report)
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            *)
                if [[ $cur == -* ]]; then
                    COMPREPLY=($(compgen -W '--control --socket-group --listen --token-file
                        --jobs --report --help' -- "$cur"))
                elif declare -F _filedir >/dev/null; then _filedir toml; else
                    COMPREPLY=($(compgen -f -X '!*.toml' -- "$cur")); fi
                ;;
        esac
        return
    fi

    case $prev in
        -P | --port)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_zelmprog_ports "${words[0]}")" -- "$cur"))
            declare -F __ltrim_colon_completions >/dev/null &&
                __ltrim_colon_completions "$cur"
            return
            ;;
        -c | --chip)
            COMPREPLY=($(compgen -W "$chips" -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W 'hex bin' -- "$cur"))
            return
            ;;
        --lock)
            COMPREPLY=($(compgen -W '2 3 4' -- "$cur"))
            return
            ;;
        --serial-format)
            COMPREPLY=($(compgen -W 'le be bcd ascii' -- "$cur"))
            return
            ;;
        --serial-size)
            COMPREPLY=($(compgen -W '1 2 3 4 5 6 7 8' -- "$cur"))
            return
            ;;
        --result)
            COMPREPLY=($(compgen -W 'passed failed stopped' -- "$cur"))
            return
            ;;
        --command)
            COMPREPLY=($(compgen -W 'programming all write verify read info erase lock
                blank-check run station' -- "$cur"))
            return
            ;;
        --fill | --serial | --serial-at | --serial-step | --from | --to | --number | --on | --size | \
            --product)
            return
            ;;
        --log | --ports-from | --report | --serial-list | --records | --save-job | --html)
            if declare -F _filedir >/dev/null; then _filedir; else
                COMPREPLY=($(compgen -f -- "$cur")); fi
            return
            ;;
        --log-dir)
            if declare -F _filedir >/dev/null; then _filedir -d; else
                COMPREPLY=($(compgen -d -- "$cur")); fi
            return
            ;;
        --version | -h | --help)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # The command is the first word that is neither an option nor an option's value.
    local i command=''
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -P | --port | -c | --chip | --format | --lock | --log | --ports-from | \
                --report | --log-dir | --fill | --serial | --serial-at | --serial-size | \
                --serial-format | --serial-step | --serial-list | --records | --save-job | \
                --from | --to | --number | --on | --result | --command | --html | --size | \
                --product)
                ((i++))
                ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $command in
        '')
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            ;;
        lock)
            COMPREPLY=($(compgen -W '2 3 4' -- "$cur"))
            ;;
        serials)
            # serials release N, serials void N: the number is the user's to type.
            [[ $prev == serials ]] && COMPREPLY=($(compgen -W 'release void' -- "$cur"))
            ;;
        write | verify | read | checksum | run)
            if declare -F _filedir >/dev/null; then _filedir; else
                COMPREPLY=($(compgen -f -- "$cur")); fi
            ;;
    esac
} &&
    complete -F _zelmprog zelmprog

# ex: filetype=sh
