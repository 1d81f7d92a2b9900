# Bash completion for tkraid and tkraid-lab. The commands and options are read
# from the program's own --help (for the command being typed), so completion
# follows the program without a list of its own.

# The option and command words of one --help text.
_tkraid_help_words() {
    "$@" --help 2>/dev/null | awk '
        /^(Options|Subcommands):/ { listing = 1; next }
        /^[^ ]/ { listing = 0 }
        listing && /^  [^ ]/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

_tkraid() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} command="" i
    case $prev in
        --machine|--state-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --config) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --machine|--controller|--config|--state-dir) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    local words
    if [[ -z $command ]]; then
        words=$(_tkraid_help_words "$program")
    else
        words=$(_tkraid_help_words "$program" "$command")
    fi
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

complete -F _tkraid tkraid tkraid-lab
