#!/bin/bash
# The README's commands, run as typed by a user, in the orders a user may
# take them: ./dev run, and the install and package recipes. Each row is a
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

rows=(
    "dev-run:./dev run builds vpnpick and runs it: the menu, the echo line and the launch"
    "screenshot:./dev screenshot makes the README's picture of the menu in xterm, never launching sudo"
    "written:install, uninstall, then the package and its removal, as the README is written"
    "install-then-package:installed into /usr/local, then the package: the uninstall leaves the package whole"
    "package-then-install:the package, then installed into /usr/local and uninstalled: the package stays whole"
)
rootrows=" written install-then-package package-then-install "
# shellcheck source=rows.sh
. "$here/rows.sh"
[ "${1:-}" != --list ] || { listrows; exit 0; }
row=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export TMPDIR=$out/tmp
mkdir "$TMPDIR"

copy() { # folder: a copy of the tree, as a user has it, without its builds
    mkdir -p "$1"
    tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
    chmod -R u+w "$1"
}

row_dev-run() {
    mkdir "$out/etc" "$out/bin" "$out/record"
    touch "$out/etc/de-fra.ovpn"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >%s/sudo\n' "$out/record" >"$out/bin/sudo"
    printf '#!/bin/sh\n: >%s/bash\n' "$out/record" >"$out/bin/bash"
    chmod +x "$out/bin/sudo" "$out/bin/bash"
    copy "$out/vpnpick"
    local order screen
    order=$(ls -f "$out/etc" | grep -nx 'de-fra.ovpn' | cut -d: -f1)
    # As typed, in the tree, the fakes first on PATH: never the real sudo.
    screen=$("$here/ns" --etc-openvpn "dir:$out/etc" -- env PATH="$out/bin:$PATH" sh -c \
        'cd "$1" && ./dev run' sh "$out/vpnpick" <<<"$((order - 1))" 2>"$out/err") ||
        { cat "$out/err"; fail "./dev run"; }
    grep -qF "Attempting to connect to: $((order - 1)) "$'\e[4m'"de-fra.ovpn" <<<"$screen" ||
        fail "no echo line for de-fra.ovpn: $(printf %q "$screen")"
    grep -qF $'de-fra.ovpn\e[0m \xe2\x80\x94 \e[1mGermany' <<<"$screen" || fail "no menu line: $(printf %q "$screen")"
    [ "$(cat "$out/record/sudo")" = $'openvpn\n/etc/openvpn/de-fra.ovpn' ] || fail "sudo got: $(cat "$out/record/sudo")"
    [ -e "$out/record/bash" ] || fail "bash did not follow"
}

row_screenshot() {
    copy "$out/vpnpick"
    rm -f "$out/vpnpick/docs/menu.png"
    (cd "$out/vpnpick" && ./dev screenshot) >"$out/log" 2>&1 || { cat "$out/log"; fail "./dev screenshot"; }
    file "$out/vpnpick/docs/menu.png" | grep -q 'PNG image data' ||
        fail "no picture: $(file "$out/vpnpick/docs/menu.png"); $(cat "$out/log")"
}

# The README's two recipe blocks, line by line: tree (build, install,
# uninstall) and deb (build, package, install, remove).
readme() {
    sed -n '/^## Install and uninstall/,/^## /p' "$source/README.md" |
        awk '/^    [^ ]/ { block += (prev == 0); print block ":" substr($0, 5); prev = 1; next } { prev = 0 }'
}

recipe() { # umask step...: as a user with sudo rights, the README's lines in this order
    [ "$(id -u)" = 0 ] || {
        echo "SKIP: the install recipes run sudo and apt-get, which take real root; $roothint"
        exit 77
    }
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
    # The package's name as the README gives it is amd64's.
    deb[2]=${deb[2]/_amd64.deb/_$(dpkg --print-architecture).deb}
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
    copy "$out/vpnpick"
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var --tmpfs /home -- bash -euc '
        src=$1 mask=$2
        shift 2
        user=recipes
        useradd --create-home --shell /bin/bash "$user"
        echo "$user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/recipes
        chmod 0440 /etc/sudoers.d/recipes
        tar -C "$src" -cf - . | tar -C "/home/$user" --one-top-level=vpnpick -xf -
        chown -R "$user:" "/home/$user"
        fail() { echo "FAIL: $*" >&2; exit 1; }
        for line; do
            echo "recipes: umask $mask; \$ $line"
            # y: what the user answers apt-get, which asks before removing.
            echo y | setpriv --reuid="$user" --regid="$user" --init-groups env -i \
                PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
                bash -c "umask $mask && cd ~/vpnpick && $line" >"/home/log" 2>&1 ||
                { cat /home/log; fail "$line"; }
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
    ' sh "$out/vpnpick" "$mask" "${script[@]}"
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
