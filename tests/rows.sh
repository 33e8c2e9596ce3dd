# Sourced by the tests that are tables of rows (package_test.sh, recipes.sh).
# Each declares its rows once, and only there, one a call:
#
#   row NAME SECONDS NEEDS SENTENCE
#   unchanged WORDS WHY         (optional, right after its row)
#
# SECONDS is its time limit; NEEDS, words between blanks or "-" for none,
# what it cannot run without: root (real root), ns (the namespaces that ./ns
# makes) or COMMAND:PACKAGE (a command it runs, and the Debian package that
# has it). WORDS, between blanks, are the contexts of tests/contexts that
# cannot change the row's result, and WHY says why: a CI lane that varies
# only those leaves the row out. A row that says nothing runs in every lane.
# Row NAME is the function row_NAME, which is run only where its needs are
# met, and skipped, naming them, elsewhere. CMake makes each row a test
# labelled with its needs (root, ns, and tool:PACKAGE), native (a cross build
# has none), and ctx:WORD for every other context, by which a lane chooses.

# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
same() { # want got what
    [ "$1" = "$2" ] || fail "$3: want $(printf %q "$1"), got $(printf %q "$2")"
}

rows=()
declare -A unchangedby=()
row() { # name seconds needs sentence
    [ $# = 4 ] || fail "row $1: want a name, seconds, needs and a sentence, got $# words"
    rows+=("$1|$2|$3|$4")
}
unchanged() { # words why: of the row declared last
    local name=${rows[-1]%%|*}
    [ $# = 2 ] && [ -n "$1" ] && [ -n "$2" ] || fail "row $name: want unchanged's words and why, got: $*"
    unchangedby[$name]=$1
}

needs() { # command:package...: a row skips, naming the packages, where a command it runs is missing
    local want missing=()
    for want; do
        command -v "${want%%:*}" >/dev/null || [[ " ${missing[*]} " == *" ${want#*:} "* ]] || missing+=("${want#*:}")
    done
    [ ${#missing[@]} = 0 ] || skip "this row needs ${missing[*]}, which is not installed here"
}

# A row that runs ./ns skips where its namespaces are refused.
needns() {
    local why
    why=$("$(dirname "${BASH_SOURCE[0]}")/nsprobe") || skip "$why"
}

# The rows for CMake, one a line: the name, the time limit and the labels.
listrows() {
    local entry name seconds needs sentence need labels word known unchanged
    known=$(sed -n 's/^\([a-z-]*\) .*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/contexts")
    for entry in "${rows[@]}"; do
        IFS='|' read -r name seconds needs sentence <<<"$entry"
        unchanged=${unchangedby[$name]:-}
        labels=(native)
        for need in $needs; do
            case $need in
            - | root | ns) ;;
            *:*) need=tool:${need#*:} ;;
            *) fail "row $name: no such need as $need" ;;
            esac
            [[ $need == - || " ${labels[*]} " == *" $need "* ]] || labels+=("$need")
        done
        for word in $unchanged; do
            grep -qx -- "$word" <<<"$known" || fail "row $name: no such context as $word in tests/contexts"
            [[ $word != needs || (" $needs " != *" root "* && " $needs " != *" ns "*) ]] ||
                fail "row $name needs root or ns, so a machine without them changes its result: it is not unchanged by needs"
        done
        for word in $known; do
            [[ " $unchanged " == *" $word "* ]] || labels+=("ctx:$word")
        done
        echo "$name $seconds ${labels[*]}"
    done
}

runrow() { # name: its sentence, its needs, its check, and "ok:" with the sentence again
    local entry name seconds needs sentence need tools=() installed
    # Every package that a row needs is one that tests/packages lists for
    # the tests, the picture or the lint checks, which ./dev test installs.
    installed=" $(packages test screenshot lint | xargs) "
    for entry in "${rows[@]}"; do
        IFS='|' read -r name seconds needs sentence <<<"$entry"
        [ "$name" = "$1" ] || continue
        echo "$sentence"
        for need in $needs; do
            [[ $need != *:* || $installed == *" ${need#*:} "* ]] ||
                fail "row $1 needs ${need#*:}, which tests/packages does not list for ./dev test"
        done
        for need in $needs; do
            case $need in
            root) [ "$(id -u)" = 0 ] || skip "this row needs real root; $roothint" ;;
            ns) needns ;;
            *:*) tools+=("$need") ;;
            esac
        done
        [ ${#tools[@]} = 0 ] || needs "${tools[@]}"
        "row_$1"
        echo "ok: $sentence"
        exit 0
    done
    fail "no row named $1"
}
