#!/bin/bash
# Each test says what can change its result: a ctest label ctx:WORD, a word
# of tests/contexts, which says why. And each word is one that some lane of
# CI varies (.ci/run --lanes), but for the lane that runs every test, so
# that a check runs wherever its result can differ, and nowhere else.
#
# usage: contexts_test.sh CTEST BUILD_DIR CONFIG
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ctest=$1 build=$2 config=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ctest lists from a copy of the build's test files, as a listing rewrites
# the log that the run this test is part of is writing.
(cd "$build" && find . -name CTestTestfile.cmake -print0 | tar --null -T - -cf -) | tar -C "$out" -xf -
listed() { "$ctest" --test-dir "$out" -C "$config" "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | sort | xargs; }
labels=$("$ctest" --test-dir "$out" -C "$config" --print-labels | sed -n 's/^ *ctx://p' | sort -u)
known=$(sed -n 's/^\([a-z-]*\) .*/\1/p' "$here/contexts" | sort)
[ -n "$(listed -N)" ] || fail "ctest lists no test in $build"

undeclared=$(listed -N -LE '^ctx:')
[ -z "$undeclared" ] || fail "want every test labelled ctx:WORD, a word of tests/contexts; got none on: $undeclared"
unknown=$(comm -23 <(echo "$labels") <(echo "$known") | xargs)
[ -z "$unknown" ] || fail "want each ctx:WORD a word of tests/contexts; got also: $unknown"

lanes=$("$here/../.ci/run" --lanes) || fail ".ci/run --lanes failed"
every=$(awk '$2 == "every" { print $1 }' <<<"$lanes" | xargs)
[ "$(wc -w <<<"$every")" = 1 ] || fail "want one lane of .ci/run to run every test; got: ${every:-none}"
varied=$(awk '$2 != "every" && $2 != "-" { for (i = 2; i <= NF; i++) print $i }' <<<"$lanes" | sort -u)
strange=$(comm -23 <(echo "$varied") <(echo "$known") | xargs)
[ -z "$strange" ] || fail "want each word that a lane of .ci/run names in tests/contexts; got also: $strange"
unrun=$(comm -23 <(echo "$known") <(echo "$varied") | xargs)
[ -z "$unrun" ] || fail "want each word of tests/contexts varied by a lane of .ci/run other than $every; got none for: $unrun"
echo "ok: every test declares what can change its result, and each word is varied by a lane:"
while read -r word; do
    printf '  %-15s %s\n' "$word" "$(awk -v w="$word" '$2 != "every" { for (i = 2; i <= NF; i++) if ($i == w) print $1 }' <<<"$lanes" | xargs)"
done <<<"$known"
