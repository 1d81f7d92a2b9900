# Bash completion for tkraid and tkraid-lab. The commands and options are read
# from the program's own --help (for the command being typed), the arrays,
# disks and controllers from its own --json listings on the machine the
# command line names, so completion follows the program without lists of its
# own.

# The option and command words of one --help text.
_tkraid_help_words() {
    "$@" --help 2>/dev/null | awk '
        /^(Options|Subcommands):/ { listing = 1; next }
        /^[^ ]/ { listing = 0 }
        listing && /^  [^ ]/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

# The options of one --help that take a value (`--disk N`, `--level LEVEL`).
_tkraid_valued() {
    "$@" --help 2>/dev/null | awk '
        /^Options:/ { listing = 1; next }
        /^[^ ]/ { listing = 0 }
        listing && /^  -/ && $2 ~ /^[A-Z]/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}

# One field of each record of a `tkraid --json LISTING` (the records are the
# listing's top-level objects, their fields six spaces in).
_tkraid_listed() {
    local listing=$1 field=$2
    "${_tkraid_query[@]}" --json "$listing" 2>/dev/null |
        sed -n -e "s/^      \"$field\": \"\(.*\)\",\{0,1\}\$/\1/p" \
            -e "s/^      \"$field\": \([0-9][0-9]*\),\{0,1\}\$/\1/p"
}

# The level words of `create --help` (raid0, raid1, ...).
_tkraid_levels() {
    "${_tkraid_query[@]}" create --help 2>/dev/null |
        awk '$1 == "--level" { for (i = 3; i <= NF; i++) { w = $i; sub(/,$/, "", w); if (w != "or") print w } }'
}

# Offers each line of the standard input that starts with the word typed,
# quoted for the shell (array names may hold spaces). Read from a process
# substitution, not a pipe, so that COMPREPLY is set in this shell.
_tkraid_offer() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$line")")
    done
}

_tkraid() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} i word
    local -a commands=() _tkraid_query=("$program")
    local valued
    valued=" $(_tkraid_valued "$program" | tr '\n' ' ') "
    # The command (and a group's command) typed so far, skipping the values
    # of options; the options that name the machine go to the listings too.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --machine|--controller|--config|--state-dir)
                _tkraid_query+=("$word" "${COMP_WORDS[i+1]}")
                ((i++)) ;;
            -*) [[ $valued == *" $word "* ]] && ((i++)) ;;
            *)
                if ((${#commands[@]} == 0)); then
                    valued+=" $(_tkraid_valued "$program" "$word" | tr '\n' ' ') "
                fi
                ((${#commands[@]} < 2)) && commands+=("$word") ;;
        esac
    done
    case $prev in
        --machine|--state-dir|--mount) _tkraid_offer < <(compgen -d -- "$cur"); return ;;
        --config|--event-log|--program|--listen-token-file|--token-file|--textfile)
            _tkraid_offer < <(compgen -f -- "$cur"); return ;;
    esac
    if [[ $program != *tkraid-lab ]]; then
        case $prev in
            --level) _tkraid_offer < <(_tkraid_levels); return ;;
            --disk|--from-disk) _tkraid_offer < <(_tkraid_listed disks id); return ;;
            --array) _tkraid_offer < <(_tkraid_listed arrays index; _tkraid_listed arrays name); return ;;
            --controller) _tkraid_offer < <(_tkraid_listed controllers index); return ;;
            --disks)
                # A comma-separated list: complete its last element.
                local listed=${cur%"${cur##*,}"}
                COMPREPLY=()
                while IFS= read -r word; do
                    [[ $listed$word == "$cur"* && ",$listed" != *",$word,"* ]] && COMPREPLY+=("$listed$word")
                done < <(_tkraid_listed disks id)
                compopt -o nospace 2>/dev/null
                return ;;
        esac
        # A positional word where the command wants one.
        if [[ $cur != -* && $valued != *" $prev "* ]]; then
            case "${commands[*]}" in
                rebuild|resync|init|remove|show)
                    _tkraid_offer < <(_tkraid_listed arrays index; _tkraid_listed arrays name
                                      [[ ${commands[0]} == show ]] && echo disk)
                    return ;;
                "show disk"|"spare add"|"spare remove")
                    _tkraid_offer < <(_tkraid_listed disks id); return ;;
            esac
        fi
    fi
    # The value of another option: nothing to offer (not the option words).
    if [[ $valued == *" $prev "* ]]; then
        COMPREPLY=()
        return
    fi
    local words
    if ((${#commands[@]} == 0)); then
        words=$(_tkraid_help_words "$program")
    else
        words=$(_tkraid_help_words "$program" "${commands[@]}")
        # A group's commands once, then the chosen one's options.
        [[ -z $words ]] && words=$(_tkraid_help_words "$program" "${commands[0]}")
    fi
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}

complete -F _tkraid tkraid tkraid-lab
