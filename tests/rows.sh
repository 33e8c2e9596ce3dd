# Sourced by the tests that are tables of rows (package_test.sh, recipes.sh).
# Each sets rows, one "name:sentence" a row, and rootrows, the names of those
# that need real root, between blanks; row NAME is the function row_NAME.

# What a skip tells a user to type: it gives the builds back to the user.
roothint="run every test, these too, from the source tree as root: sudo ./dev test"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The rows for CMake: their names, "root" after those that need it.
listrows() {
    local row name
    for row in "${rows[@]}"; do
        name=${row%%:*}
        if [[ $rootrows == *" $name "* ]]; then echo "$name root"; else echo "$name"; fi
    done
}

runrow() { # name: its sentence, its check, and "ok:" with the sentence again
    local row
    for row in "${rows[@]}"; do
        if [ "${row%%:*}" = "$1" ]; then
            echo "${row#*:}"
            "row_$1"
            echo "ok: ${row#*:}"
            exit 0
        fi
    done
    fail "no row named $1"
}
