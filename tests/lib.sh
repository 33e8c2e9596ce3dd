# Sourced by the scripts of tests/ and .ci/: each set-up that they share,
# written once. Bash.

libtop=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What a skip of a test that needs real root tells a user to type: it gives
# the builds back to the user.
roothint=$(cat "$libtop/tests/roothint")

# The PATH that a package build, a fresh login or a build root starts with.
standardpath=/usr/local/bin:/usr/bin:/bin

# packages [NEED]...: the Debian packages that tests/packages lists for
# each need named in turn, or all, one a line, in its order, each once. A
# line it cannot read fails, naming it.
packages() {
    local known=" run screenshot test lint dist cross build check runtime ci " line words need at=0
    local -A listed=() printed=()
    local -a names=()
    while IFS= read -r line || [ -n "$line" ]; do
        at=$((at + 1))
        read -ra words <<<"${line%%#*}"
        [ ${#words[@]} -gt 0 ] || continue
        [ ${#words[@]} -gt 1 ] || { echo "tests/packages:$at: ${words[0]} is needed for nothing" >&2; return 1; }
        [ -z "${listed[${words[0]}]:-}" ] || { echo "tests/packages:$at: ${words[0]} is listed twice" >&2; return 1; }
        for need in "${words[@]:1}"; do
            [[ $known == *" $need "* ]] || { echo "tests/packages:$at: no such need as $need" >&2; return 1; }
        done
        listed[${words[0]}]=" ${words[*]:1} "
        names+=("${words[0]}")
    done <"$libtop/tests/packages"
    [ $# -gt 0 ] || { printf '%s\n' "${names[@]}"; return 0; }
    for need; do
        [[ $known == *" $need "* ]] || { echo "packages: no such need as $need" >&2; return 1; }
        for line in "${names[@]}"; do
            [[ ${listed[$line]} == *" $need "* && -z ${printed[$line]:-} ]] || continue
            printed[$line]=yes
            echo "$line"
        done
    done
}

# copytree SRC DEST: a copy of the source tree, as its working tree has it,
# without its builds: ./build, and any folder with a CMakeCache.txt in it,
# wherever it is and whatever its name (a distribution's obj-TRIPLET inside
# the source), which other tests may be writing meanwhile. Its history comes
# by git, which reads it whole while other runs' git may be writing to it, as
# tar would not; the copy's changes are the source's. Where there is no git,
# nor is there any in the copy. Writable, as a
# distributor's unpacked source need not be.
copytree() {
    mkdir -p "$2" &&
        tar -C "$1" --exclude=./.git --exclude=./build --exclude-tag-all=CMakeCache.txt -cf - . | tar -C "$2" --no-same-owner -xf - ||
        return
    if [ -d "$1/.git" ] && command -v git >/dev/null; then
        # A tree that another user owns, as root copies a packager's, is
        # theirs to trust; git reads it through upload-pack.
        git clone -q --no-local --no-checkout --upload-pack="git -c safe.directory='*' upload-pack" \
            "$1" "$2/.git.clone" && mv "$2/.git.clone/.git" "$2/.git" && rmdir "$2/.git.clone" &&
            git -C "$2" reset -q || return
    fi
    chmod -R u+w "$2"
}

# mkuser NAME: an ordinary user of this machine, with no rights of its own,
# made once however many scripts ask for it at the same time.
mkuser() {
    mkdir -p /run/lock
    flock /run/lock/vpnpick-users.lock sh -c 'id -u "$1" >/dev/null 2>&1 || useradd --create-home "$1"' sh "$1"
}

# userfolder USER: a new folder that USER owns, for work of its own, where
# any user can reach it; its path on standard output. The caller removes it.
userfolder() {
    local dir
    dir=$(mktemp -d)
    chmod 0755 "$dir"
    chown "$1:" "$dir"
    echo "$dir"
}

# asuser USER [NAME=VALUE]... COMMAND [ARG]...: runs the command as USER with
# nothing of the caller's environment but the names given, as a package
# build runs: PATH the standard one unless PATH= is given, HOME unwritable,
# LANG=C.UTF-8, and what CI counts ctest's results and chooses its tests by.
asuser() {
    local argv=() user=$1
    shift
    asuserargv argv "$user"
    while [[ $# -gt 0 && $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        argv+=("$1")
        shift
    done
    "${argv[@]}" "$@"
}

# asuserargv ARRAY USER: appends to the array named the words that run a
# command as asuser does, for a caller that starts them its own way (with
# no network, or in a chroot); NAME=VALUE words may follow them.
asuserargv() {
    local -n into=$1
    into+=(setpriv --reuid="$2" --regid="$2" --init-groups env -i "PATH=$(junitpath "$standardpath")"
        HOME=/nonexistent LANG=C.UTF-8 "TERM=${TERM:-dumb}")
    [ -z "${VPNPICK_JUNIT:-}" ] || into+=("VPNPICK_JUNIT=$VPNPICK_JUNIT")
}

# fakes DIR: the stand-ins for sudo and bash (tests/fake) in DIR, which a
# test puts first on PATH: they record into the folder that VPNPICK_RECORD
# names, if any, and launch nothing.
fakes() {
    mkdir -p "$1"
    install -m 0755 "$libtop/tests/fake" "$1/sudo"
    install -m 0755 "$libtop/tests/fake" "$1/bash"
}

# junit DIR: from here on, every ctest run also writes its results as JUnit
# XML into DIR, through the wrapper .ci/ctest first on PATH; CI counts the
# tests that ran by them. DIR may lie inside the folder of an outer call,
# whose count then holds it too, and whose choice of tests it keeps (the
# file contexts, see .ci/run), unless it has one of its own.
junit() {
    mkdir -p "$1/bin"
    chmod 1777 "$1"
    install -m 0755 "$libtop/.ci/ctest" "$1/bin/ctest"
    if [ -n "${VPNPICK_JUNIT:-}" ] && [ -f "$VPNPICK_JUNIT/contexts" ] && [ ! -f "$1/contexts" ]; then
        cp "$VPNPICK_JUNIT/contexts" "$1/contexts"
    fi
    export VPNPICK_JUNIT=$1 PATH=$1/bin:$PATH
}

# junitpath PATH: PATH, the ctest wrapper of junit first where there is one.
junitpath() {
    if [ -n "${VPNPICK_JUNIT:-}" ]; then echo "$VPNPICK_JUNIT/bin:$1"; else echo "$1"; fi
}

# apt-get as ./dev and CI run it: with no questions, and waiting for a lock
# that another package manager holds (see aptwait).
aptget=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)

# aptwait COMMAND [ARG]...: runs an apt-get command line (behind sudo, say),
# waiting up to ten minutes for a lock that another package manager holds,
# as unattended upgrades do for minutes after a machine boots, instead of
# failing at once. apt-get install waits by itself when told to
# (-o DPkg::Lock::Timeout=SECONDS, which the command should give); apt-get
# update takes no time-out for its lists, so it is tried again.
aptwait() {
    local deadline=$((SECONDS + 600)) log status said=
    log=$(mktemp)
    while :; do
        (
            set +e
            "$@"
            echo $? >"$log.status"
        ) 2>&1 | tee "$log"
        status=$(cat "$log.status" 2>/dev/null || echo 1)
        if [ "$status" != 0 ] && grep -q '^E: Could not get lock' "$log" && [ $SECONDS -lt $deadline ]; then
            [ -n "$said" ] || echo "waiting for apt's lock, which another package manager holds" >&2
            said=yes
            sleep 2
            continue
        fi
        rm -f "$log" "$log.status"
        return "$status"
    done
}
