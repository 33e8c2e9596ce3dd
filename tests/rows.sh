# Sourced by the tests that are tables of rows (package_test.sh, recipes.sh).
# Each declares its rows once, and only there, one a call:
#
#   row NAME SECONDS NEEDS SENTENCE
#
# SECONDS is its time limit; NEEDS, words between blanks or "-" for none,
# what it cannot run without: root (real root), ns (the namespaces that ./ns
# makes) or COMMAND:PACKAGE (a command it runs, and the Debian package that
# has it). Row NAME is the function row_NAME, which is run only where its
# needs are met, and skipped, naming them, elsewhere. CMake makes each row a
# test labelled with its needs (root, ns, and tool:PACKAGE), so that ctest -L
# tells which rows a machine without them skips.

# What a skip tells a user to type: it gives the builds back to the user.
roothint=$(cat "$(dirname "${BASH_SOURCE[0]}")/roothint")

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

rows=()
row() { # name seconds needs sentence
    [ $# = 4 ] || fail "row $1: want a name, seconds, needs and a sentence, got $# words"
    rows+=("$1|$2|$3|$4")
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

copysource() { # from to: a copy of the source tree, without its builds and history
    # A build folder, wherever it is and whatever its name (a distribution's
    # obj-TRIPLET inside the source), is known by its CMakeCache.txt; other
    # tests write to it meanwhile, which tar would fail on.
    mkdir -p "$2"
    tar -C "$1" --exclude=./.git --exclude=./build --exclude-tag-all=CMakeCache.txt -cf - . |
        tar -C "$2" -xf -
    chmod -R u+w "$2" # a source unpacked read-only, as a distributor checks it
}

# The rows for CMake, one a line: the name, the time limit and the labels.
listrows() {
    local entry name seconds needs sentence need labels
    for entry in "${rows[@]}"; do
        IFS='|' read -r name seconds needs sentence <<<"$entry"
        labels=()
        for need in $needs; do
            case $need in
            - | root | ns) ;;
            *:*) need=tool:${need#*:} ;;
            *) fail "row $name: no such need as $need" ;;
            esac
            [[ $need == - || " ${labels[*]} " == *" $need "* ]] || labels+=("$need")
        done
        echo "$name $seconds ${labels[*]}"
    done
}

runrow() { # name: its sentence, its needs, its check, and "ok:" with the sentence again
    local entry name seconds needs sentence need tools=()
    for entry in "${rows[@]}"; do
        IFS='|' read -r name seconds needs sentence <<<"$entry"
        [ "$name" = "$1" ] || continue
        echo "$sentence"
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
