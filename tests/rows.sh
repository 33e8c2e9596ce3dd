# Sourced by the tests that are tables of rows (package_test.sh, recipes.sh).
# Each sets rows, one "name:seconds:sentence" a row, the seconds its time
# limit, and rootrows, the names of those that need real root, between
# blanks; row NAME is the function row_NAME.

# What a skip tells a user to type: it gives the builds back to the user.
roothint="run every test, these too, from the source tree as root: sudo ./dev test"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

needs() { # command:package...: a row skips, naming the packages, where a command it runs is missing
    local want missing=()
    for want; do command -v "${want%%:*}" >/dev/null || missing+=("${want#*:}"); done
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

# The rows for CMake: their names and time limits, "root" after those that need it.
listrows() {
    local row name rest
    for row in "${rows[@]}"; do
        name=${row%%:*} rest=${row#*:}
        if [[ $rootrows == *" $name "* ]]; then echo "$name ${rest%%:*} root"; else echo "$name ${rest%%:*}"; fi
    done
}

runrow() { # name: its sentence, its check, and "ok:" with the sentence again
    local row
    for row in "${rows[@]}"; do
        if [ "${row%%:*}" = "$1" ]; then
            row=${row#*:}
            echo "${row#*:}"
            "row_$1"
            echo "ok: ${row#*:}"
            exit 0
        fi
    done
    fail "no row named $1"
}
