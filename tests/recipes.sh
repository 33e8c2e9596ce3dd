#!/bin/bash
# The README's commands, run as typed by a user, in the orders a user may
# take them: ./dev run, and the install and package recipes; and
# CONTRIBUTING.md's first loop and its listing of CI's lanes. Each row is a
# sentence and its test. The install rows need real root, for sudo and
# apt-get: they run where /usr, /var and /etc are overlays and /home is a
# tmpfs (see ./ns), as a user given sudo rights there, on a copy of the tree.
#
# usage: recipes.sh --list      the rows, "root" after those that need it
#        recipes.sh ROW
# A row that cannot run here says why and exits 77.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(dirname "$here")

# shellcheck source=rows.sh
. "$here/rows.sh"
row dev-run 120 "ns dpkg-query:dpkg" \
    "./dev run builds vpnpick and runs it: the menu, the echo line and the launch"
unchanged "generator linter asuser tarball" \
    "./dev run builds a copy of its own, whoever runs it, the same from a clone or the tarball, with CMake's default generator and build type; no linter"
row screenshot 180 "ns dpkg-query:dpkg" \
    "./dev screenshot makes the README's picture of the menu in xterm, never launching sudo"
unchanged "generator linter asuser tarball" \
    "it builds a copy of its own, whoever runs it, the same from a clone or the tarball, with CMake's default generator and build type; no linter"
row contributing 300 "clang-tidy:clang-tidy cppcheck:cppcheck clang-format:clang-format" \
    "CONTRIBUTING.md's first command block, as typed on a fresh copy of the tree, configures, builds and runs the tests it names"
unchanged "generator asuser needs tarball" \
    "the commands name their preset, which sets their generator and build type, in a copy of its own, whoever runs it, the same from a clone or the tarball; no root or namespaces"
row apt-lock 120 "root ns dpkg-deb:dpkg dpkg-scanpackages:dpkg-dev python3:python3" \
    "./dev's apt-get waits for the lock that another package manager holds, then takes it, to update and to install"
unchanged "compiler flags generator linter tarball" \
    "it builds nothing and runs no linter: apt-get and dpkg alone, on a package of its own"
# What cannot change the README's recipes, the three rows below.
asreadme="the README's lines run as a user of its own with nothing of the lane's environment, so neither its compiler nor its flags reach them, in a copy of its own, the same from a clone or the tarball; no linter"
row written 300 "root ns" \
    "install, uninstall, then the package and its removal, as the README is written"
unchanged "compiler flags generator linter tarball" "$asreadme"
row install-then-package 300 "root ns" \
    "installed into /usr/local, then the package: the uninstall leaves the package whole"
unchanged "compiler flags generator linter tarball" "$asreadme"
row package-then-install 300 "root ns" \
    "the package, then installed into /usr/local and uninstalled: the package stays whole"
unchanged "compiler flags generator linter tarball" "$asreadme"
row contexts 300 "clang-tidy:clang-tidy cppcheck:cppcheck clang-format:clang-format" \
    "CONTRIBUTING.md's .ci/run --lanes, as typed, lists each lane's tests; every context is one that a lane varies, and a declaration emptied, or short of a word, runs its test in the lanes it ran in and more"
unchanged "compiler flags generator linter asuser needs tarball" \
    "it reads the tree's declarations and CI's lanes through builds of its own, which take none of the lane's compiler and flags and whose tests are the same whoever makes them"
[ "${1:-}" != --list ] || { listrows; exit 0; }
row=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export TMPDIR=$out/tmp
mkdir "$TMPDIR"

# A row that runs a step of ./dev skips, naming them, where that step would
# install packages: a test installs nothing.
needpackages() { # step
    local absent
    absent=$("$source/dev" missing "$1" | xargs)
    [ -z "$absent" ] || skip "./dev $1 would install $absent, and a test installs nothing; install them first"
}

row_dev-run() {
    needpackages run
    mkdir "$out/etc" "$out/record"
    touch "$out/etc/de-fra.ovpn"
    fakes "$out/bin"
    copytree "$source" "$out/vpnpick"
    local order screen
    order=$(ls -f "$out/etc" | grep -nx 'de-fra.ovpn' | cut -d: -f1)
    # As typed, in the tree, the fakes first on PATH: never the real sudo.
    screen=$("$here/ns" --etc-openvpn "dir:$out/etc" -- env PATH="$out/bin:$PATH" VPNPICK_RECORD="$out/record" \
        sh -c 'cd "$1" && ./dev run' sh "$out/vpnpick" <<<"$((order - 1))" 2>"$out/err") ||
        { cat "$out/err"; fail "./dev run"; }
    grep -qF "Attempting to connect to: $((order - 1)) "$'\e[4m'"de-fra.ovpn" <<<"$screen" ||
        fail "no echo line for de-fra.ovpn: $(printf %q "$screen")"
    grep -qF $'de-fra.ovpn\e[0m \xe2\x80\x94 \e[1mGermany' <<<"$screen" || fail "no menu line: $(printf %q "$screen")"
    same $'2\nopenvpn\n/etc/openvpn/de-fra.ovpn' "$(tr '\0' '\n' <"$out/record/sudo")" "what sudo got"
    same $'sudo\nbash' "$(cat "$out/record/calls")" "what was launched"
}

row_screenshot() {
    needpackages screenshot
    copytree "$source" "$out/vpnpick"
    rm -f "$out/vpnpick/docs/menu.png"
    (cd "$out/vpnpick" && ./dev screenshot) >"$out/log" 2>&1 || { cat "$out/log"; fail "./dev screenshot"; }
    # The picture is judged again as it was written, against the text that
    # ./dev screenshot says it shows: the menu and the prompt.
    local grid border picture=$out/vpnpick/docs/menu.png size
    read -r grid border < <(sed -n 's/^screenshot: its \([0-9x]*\) cells inside a border of \([0-9]*\) show, as text:$/\1 \2/p' "$out/log")
    sed -n '/^screenshot: its .* show, as text:$/,$p' "$out/log" | sed 1d >"$out/screen"
    [ "$(grep -c ' — ' "$out/screen")" = 10 ] && grep -qx 'Type the number of the server to connect to:' "$out/screen" ||
        fail "the picture's text is not the menu and the prompt: $(cat "$out/log")"
    "$source/docs/inklines" "$picture" "$out/screen" "$grid" "$border" || fail "$(file "$picture")"
    # It carries that text, for the test that holds it against the program.
    [ "$("$source/docs/pngtext" get "$picture" vpnpick:screen)" = "$(cat "$out/screen")" ] ||
        fail "the picture does not carry the text it shows: $("$source/docs/pngtext" get "$picture" vpnpick:screen)"
    # A blank screen of the same size must fail the same judgement.
    size=$(identify -format %wx%h "$picture")
    convert -size "$size" xc:'#fdfdfd' "$out/blank.png"
    ! "$source/docs/inklines" "$out/blank.png" "$out/screen" "$grid" "$border" >/dev/null || fail "a blank screen passes"
}

row_contributing() {
    local block
    block=$(sed -n '/^## Working on the code/,/^## /p' "$source/CONTRIBUTING.md" |
        awk '/^    [^ ]/ { print substr($0, 5); found = 1; next } found { exit }')
    [ -n "$block" ] || fail "CONTRIBUTING.md's Working on the code has no command block"
    copytree "$source" "$out/vpnpick"
    (cd "$out/vpnpick" && bash -euc "$block") >"$out/log" 2>&1 || { cat "$out/log"; fail "$block"; }
    grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$out/log" ||
        { cat "$out/log"; fail "$block ran no test"; }
}

# The lanes that list a test in the output of .ci/run --lanes, one a line.
lanesof() { # test file
    awk -v t="$1" '/^lane / { lane = substr($2, 1, length($2) - 1) } /^    / && $1 == t { print lane }' "$2"
}

row_contexts() {
    grep -qx '    \.ci/run --lanes' "$source/CONTRIBUTING.md" || fail "CONTRIBUTING.md no longer says to type .ci/run --lanes"
    (cd "$source" && .ci/run --lanes) >"$out/lanes" 2>"$out/err" || { cat "$out/err"; fail ".ci/run --lanes"; }
    local known varied strange unrun
    known=$(sed -n 's/^\([a-z-]*\) .*/\1/p' "$source/tests/contexts" | sort)
    varied=$(sed -n 's/^lane [^:]*: \(.*\), [^,]* builds, [0-9]* tests$/\1/p' "$out/lanes" | tr ' ' '\n' |
        grep -vx 'every\|-' | sort -u)
    strange=$(comm -13 <(echo "$known") <(echo "$varied") | xargs)
    [ -z "$strange" ] || fail "want each word that a lane of .ci/run names in tests/contexts; got also: $strange"
    unrun=$(comm -23 <(echo "$known") <(echo "$varied") | xargs)
    [ -z "$unrun" ] || fail "want each word of tests/contexts varied by a lane of .ci/run; none varies: $unrun"
    grep -q '^lane [^:]*: every, presets builds, [1-9][0-9]* tests$' "$out/lanes" ||
        fail "no lane runs every test: $(grep '^lane ' "$out/lanes")"
    # A declaration planted short of its first word, and one emptied, on a
    # row and on the lint checks, in copies of the tree listed as they are.
    local plant tree
    for plant in short empty; do
        tree=$out/$plant
        copytree "$source" "$tree"
        case $plant in
        short)
            awk '/^row fortify / { at = 1 } at && /^unchanged "/ { sub(/^unchanged "[^ "]* ?/, "unchanged \""); at = 0 } { print }' \
                "$source/tests/package_test.sh" >"$tree/tests/package_test.sh"
            sed -i 's/vpnpick_unchanged(lintlabels "the lint checks" "[^;"]*;\?/vpnpick_unchanged(lintlabels "the lint checks" "/' \
                "$tree/CMakeLists.txt"
            ;;
        empty)
            awk '/^row fortify / { at = 1 } at && /^unchanged "/ { skip = 2; at = 0 } skip { skip--; next } { print }' \
                "$source/tests/package_test.sh" >"$tree/tests/package_test.sh"
            sed -i 's/vpnpick_unchanged(lintlabels "the lint checks" "[^"]*"/vpnpick_unchanged(lintlabels "the lint checks" ""/' \
                "$tree/CMakeLists.txt"
            ;;
        esac
        cmp -s "$source/tests/package_test.sh" "$tree/tests/package_test.sh" && fail "the $plant plant left package:fortify as it was"
        cmp -s "$source/CMakeLists.txt" "$tree/CMakeLists.txt" && fail "the $plant plant left the lint checks as they were"
        cmake -S "$tree" -B "$tree/build" -DVPNPICK_LINT=ON >"$out/$plant.log" 2>&1 &&
            "$tree/.ci/run" --lanes "$tree/build" >"$out/$plant.lanes" 2>>"$out/$plant.log" ||
            { cat "$out/$plant.log"; fail "listing the $plant plant"; }
    done
    local test before short empty
    for test in package:fortify clang-format; do
        before=$(lanesof "$test" "$out/lanes")
        short=$(lanesof "$test" "$out/short.lanes")
        empty=$(lanesof "$test" "$out/empty.lanes")
        [ -n "$before" ] || fail "no lane runs $test"
        [ -z "$(comm -23 <(echo "$before" | sort) <(echo "$short" | sort))" ] ||
            fail "$test, its declaration short of a word, runs in: $(xargs <<<"$short"); before, in: $(xargs <<<"$before")"
        [ -z "$(comm -23 <(echo "$short" | sort) <(echo "$empty" | sort))" ] ||
            fail "$test, its declaration emptied, runs in: $(xargs <<<"$empty"); short of a word, in: $(xargs <<<"$short")"
        [ "$short" != "$before" ] || fail "$test, its declaration short of a word, runs in no more lanes: $(xargs <<<"$short")"
        echo "contexts: $test runs in: $(xargs <<<"$before"); short of a word, in: $(xargs <<<"$short"); emptied, in: $(xargs <<<"$empty")"
    done
}

# In namespaces whose /usr, /var and /etc are overlays, apt-get's only
# source is a folder that holds one small package, while another process
# holds dpkg's and apt's locks for a few seconds: apt-get, as ./dev runs it,
# must wait and then install it.
row_apt-lock() {
    mkdir -p "$out/probe/DEBIAN" "$out/repo"
    printf '%s\n' 'Package: vpnpick-lock-probe' 'Version: 1' 'Architecture: all' \
        'Maintainer: vpnpick developers <developers@vpnpick.invalid>' \
        'Description: stands in for a package that ./dev installs' >"$out/probe/DEBIAN/control"
    dpkg-deb --build "$out/probe" "$out/repo/probe.deb" >/dev/null
    (cd "$out/repo" && dpkg-scanpackages . >Packages 2>/dev/null)
    # Holds the locks as dpkg and apt take them, says so, and lets go later.
    cat >"$out/hold.py" <<'END'
import fcntl, sys, time
held = [open(p, "w") for p in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock",
                               "/var/lib/apt/lists/lock", "/var/cache/apt/archives/lock")]
for f in held:
    fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[1], "w").close()
time.sleep(3)
END
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var -- bash -euc '
        . "$1/tests/lib.sh"
        rm -rf /etc/apt/sources.list /etc/apt/sources.list.d
        mkdir /etc/apt/sources.list.d
        # A URI, in which a blank or a letter that is not ASCII is escaped.
        echo "deb [trusted=yes] file:$(python3 -c "import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))" "$2") ./" \
            >/etc/apt/sources.list.d/probe.list
        # apt reads its sources as a user of its own, who need not reach
        # this TMPDIR; in these namespaces root may.
        echo "APT::Sandbox::User \"root\";" >/etc/apt/apt.conf.d/99probe
        python3 "$3/hold.py" "$3/held" &
        holder=$!
        until [ -e "$3/held" ]; do
            kill -0 "$holder" 2>/dev/null || { echo "FAIL: the process that holds the locks ended first" >&2; exit 1; }
            sleep 0.1
        done
        start=$SECONDS
        aptwait "${aptget[@]}" update >"$3/apt.log" 2>&1 || { cat "$3/apt.log"; exit 1; }
        aptwait "${aptget[@]}" install -y vpnpick-lock-probe >>"$3/apt.log" 2>&1 || { cat "$3/apt.log"; exit 1; }
        took=$((SECONDS - start))
        wait
        dpkg-query -W vpnpick-lock-probe >/dev/null || { cat "$3/apt.log"; echo "FAIL: not installed" >&2; exit 1; }
        grep -q "^waiting for apt.s lock" "$3/apt.log" && [ "$took" -ge 2 ] ||
            { cat "$3/apt.log"; echo "FAIL: took $took s, and did not say it waited" >&2; exit 1; }
        echo "apt-lock: waited, then installed the package, in $took s"
    ' sh "$source" "$out/repo" "$out"
}

# The README's two recipe blocks, line by line: tree (build, install,
# uninstall) and deb (build, package, install, remove).
readme() {
    sed -n '/^## Install and uninstall/,/^## /p' "$source/README.md" |
        awk '/^    [^ ]/ { block += (prev == 0); print block ":" substr($0, 5); prev = 1; next } { prev = 0 }'
}

recipe() { # umask step...: as a user with sudo rights, the README's lines in this order
    local mask=$1 step lines=() tree=() deb=()
    shift
    mapfile -t lines < <(readme)
    for step in "${lines[@]}"; do
        case $step in
        1:*) tree+=("${step#1:}") ;;
        2:*) deb+=("${step#2:}") ;;
        esac
    done
    [ ${#tree[@]} = 3 ] && [ ${#deb[@]} = 4 ] || fail "README's recipes: want 3 and 4 lines, got: ${lines[*]}"
    local script=()
    for step; do
        case $step in
        tree:build) script+=("${tree[0]}") ;;
        tree:install) script+=("${tree[1]}") ;;
        tree:uninstall) script+=("${tree[2]}") ;;
        deb:build) script+=("${deb[0]}") ;;
        deb:package) script+=("${deb[1]}") ;;
        deb:install) script+=("${deb[2]}") ;;
        deb:remove) script+=("${deb[3]}") ;;
        man:tree) script+=("man -l build/run/vpnpick.1") ;;
        man:installed) script+=("man vpnpick") ;;
        esac
    done
    for step in "man vpnpick" "man -l build/run/vpnpick.1"; do
        grep -qF "\`$step\`" "$source/README.md" || fail "README no longer says \`$step\`"
    done
    # The tree is shown at /mnt before the tmpfs covers /home, where a user
    # may keep it.
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var --bind "$source" /mnt --tmpfs /home -- bash -euc '
        src=$1 mask=$2
        shift 2
        . "$src/tests/lib.sh"
        user=recipes
        mkuser "$user"
        echo "$user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/recipes
        chmod 0440 /etc/sudoers.d/recipes
        copytree "$src" "/home/$user/vpnpick"
        chown -R "$user:" "/home/$user"
        fail() { echo "FAIL: $*" >&2; exit 1; }
        for line; do
            echo "recipes: umask $mask; \$ $line"
            # y: what the user answers apt-get, which asks before removing.
            echo y | asuser "$user" HOME="/home/$user" bash -c "umask $mask && cd ~/vpnpick && $line" \
                >"/home/log" 2>&1 || { cat /home/log; fail "$line"; }
            case $line in
            man*) grep -q VPNPICK /home/log || { cat /home/log; fail "$line shows no manual"; } ;;
            "sudo cmake --install"*)
                [ "$(stat -c %a /usr/local/share/doc/vpnpick)" = 755 ] ||
                    fail "under umask $mask, /usr/local/share/doc/vpnpick is $(stat -c %a /usr/local/share/doc/vpnpick)" ;;
            esac
        done
        if dpkg-query -W -f="\${Status}" vpnpick 2>/dev/null | grep -q " installed$"; then
            changed=$(dpkg -V vpnpick 2>&1) && [ -z "$changed" ] || fail "dpkg -V vpnpick: $changed"
            [ -x /usr/bin/vpnpick ] || fail "the package has no /usr/bin/vpnpick"
        fi
        left=$(find /usr/local -path "*vpnpick*")
        [ -z "$left" ] || fail "left in /usr/local: $left"
        notmine=$(find "/home/$user/vpnpick" ! -user "$user")
        [ -z "$notmine" ] || fail "the user does not own: $notmine"
    ' sh /mnt "$mask" "${script[@]}"
}

row_written() {
    recipe 0022 tree:build man:tree tree:install man:installed tree:uninstall \
        deb:build deb:package deb:install man:installed deb:remove
}
row_install-then-package() {
    recipe 077 tree:build tree:install deb:build deb:package deb:install tree:uninstall
}
row_package-then-install() {
    recipe 0002 deb:build deb:package deb:install tree:build tree:install tree:uninstall
}

runrow "$row"
