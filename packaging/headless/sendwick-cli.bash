# bash completion for sendwick-cli
_sendwick_cli() {
    local cur prev words cword
    _init_completion || return

    local commands="host name share pin exclude max-age internet relay history discover pair ls get auto forget help"
    local global="--config --wait --verbose --help --version"
    case $prev in
        --config|--to)
            _filedir -d
            return ;;
        --secret-file)
            _filedir
            return ;;
        --wait|--seconds|--since)
            return ;;
    esac

    # The command: the first word that is not an option or an option's value.
    local i command="" sub="" position=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --config|--wait|--to|--secret-file|--seconds|--since) ((i++)) ;;
            -*) ;;
            *) if [[ -z $command ]]; then command=${words[i]}; else ((position++)); [[ $position == 1 ]] && sub=${words[i]}; fi ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        local options="$global"
        case $command in
            host) options+=" --show-pin" ;;
            exclude) options+=" --remove" ;;
            relay) options+=" --secret-file" ;;
            history|ls) options+=" --json" ;;
            discover) options+=" --seconds" ;;
            get) options+=" --to" ;;
            auto) options+=" --since" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        share) [[ $position == 0 ]] && COMPREPLY=($(compgen -W "add remove list" -- "$cur")) || _filedir -d ;;
        pin) [[ $position == 0 ]] && COMPREPLY=($(compgen -W "new" -- "$cur")) ;;
        relay) [[ $position == 0 ]] && COMPREPLY=($(compgen -W "set" -- "$cur")) ;;
        internet) [[ $position == 0 ]] && COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        auto) [[ $position == 1 ]] && COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
        exclude) _filedir -d ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    esac
}
complete -F _sendwick_cli sendwick-cli
