#!/bin/bash
# What cmake --install and the Debian package put in place, and whether the
# package is one that Debian's tools accept: a table of rows, each a sentence
# and the function that checks it, each its own test so that they run side by
# side. The row "build" makes the package that the others read; only "apt"
# installs it, where /usr, /var and /etc are overlays (see ./ns), and needs
# real root for that. The others run as any user.
#
# usage: package_test.sh --list                    the rows, "root" after those that need it
#        package_test.sh BUILD_DIR HARDENING_PROBE.o ROW
# A row that cannot run here says why and exits 77.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

rows=(
    "build:cpack makes the Debian package that the other rows read"
    "install:cmake --install puts the program, the manual, the licence and the changelog in place"
    "metadata:the package is named vpnpick, has the project's version and depends on openvpn, sudo and libc6"
    "contents:the package holds exactly the program, the compressed manual, copyright, changelog and overrides"
    "lintian:lintian finds no error and no warning in the package"
    "apt:apt-get installs it, PATH and man find it, apt-get removes it"
    "hardened:the program is hardened: PIE, stack protector and clash probes, full RELRO, fortify, CET"
    "reproducible:two builds in two folders with the same SOURCE_DATE_EPOCH give the same package"
    "umask:built under umask 0002 (a Debian 13 user's), 077 or 027, the package has 0755 folders and passes lintian"
)
rootrows=" apt "
# shellcheck source=rows.sh
. "$here/rows.sh"
[ "${1:-}" != --list ] || { listrows; exit 0; }

build=$(cd "$1" && pwd)
probe=$2
row=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Every tool's temporary files, lintian's among them, go with this row's.
export TMPDIR=$out/tmp
mkdir "$TMPDIR"
same() { # want got what
    [ "$1" = "$2" ] || fail "$3: want $(printf %q "$1"), got $(printf %q "$2")"
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debdir=$build/package
deb=$debdir/vpnpick_${version}-1_${arch}.deb

row_build() {
    rm -rf "$debdir"
    (cd "$build" && cpack -G DEB -B "$debdir" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
    [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$debdir")"
}

row_install() {
    cmake --install "$build" --prefix "$out/prefix" >/dev/null
    same "$(sed "s|^|$out/prefix/|" "$source/tests/installed-files")" \
        "$(find "$out/prefix" -type f | sort)" "files cmake --install made"
}

row_metadata() {
    same vpnpick "$(dpkg-deb -f "$deb" Package)" Package
    same "$version-1" "$(dpkg-deb -f "$deb" Version)" Version
    same "$arch" "$(dpkg-deb -f "$deb" Architecture)" Architecture
    local depends want
    depends=$(dpkg-deb -f "$deb" Depends)
    for want in openvpn sudo libc6; do
        [[ ", $depends," =~ ", $want"[\ ,] ]] || fail "Depends lacks $want: $depends"
    done
}

row_contents() {
    same "-rwxr-xr-x ./usr/bin/vpnpick
-rw-r--r-- ./usr/share/doc/vpnpick/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vpnpick/copyright
-rw-r--r-- ./usr/share/lintian/overrides/vpnpick
-rw-r--r-- ./usr/share/man/man1/vpnpick.1.gz" \
        "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $NF }')" "files in the package"
}

lint() { # deb
    # Info tags are shown, not failed on; lintian warns when run as root.
    lintian --info --fail-on error,warning "$1" 2> >(grep -v 'root privileges' >&2)
}

row_lintian() { lint "$deb"; }

row_apt() {
    [ "$(id -u)" = 0 ] || {
        echo "SKIP: installing the package with apt-get takes real root; $roothint"
        exit 77
    }
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var -- sh -euc '
        apt-get install -y "$1" >/dev/null 2>&1 || { echo "FAIL: apt-get install" >&2; exit 1; }
        [ "$(command -v vpnpick)" = /usr/bin/vpnpick ] || { echo "FAIL: vpnpick not on PATH" >&2; exit 1; }
        [ "$(man -w vpnpick)" = /usr/share/man/man1/vpnpick.1.gz ] || { echo "FAIL: man -w vpnpick" >&2; exit 1; }
        apt-get remove -y vpnpick >/dev/null 2>&1 || { echo "FAIL: apt-get remove" >&2; exit 1; }
        [ ! -e /usr/bin/vpnpick ] || { echo "FAIL: removing left /usr/bin/vpnpick" >&2; exit 1; }
    ' sh "$deb"
}

row_hardened() {
    # Control-flow protection is judged on the probe, not by hardening-check:
    # the start files of Debian 12 and 13 lack it, so no program linked there
    # has it. Branch protection is arm64's: hardening-check 2.25 and later ask
    # for it everywhere, and 2.23 knows no option to say otherwise. Fortify's
    # verdict is judged on the probe too: the program's only copies are
    # libstdc++'s inline ones, which fortify cannot see, and lintian leaves
    # memcpy, memmove and memset out for that reason.
    local opts="--verbose --nocfprotection --nofortify" help
    help=$(hardening-check --help 2>&1 || true)
    if [ "$arch" != arm64 ] && grep -q -- --nobranchprotection <<<"$help"; then
        opts="$opts --nobranchprotection"
    fi
    dpkg-deb -x "$deb" "$out/root"
    # shellcheck disable=SC2086 # options, one word each
    hardening-check $opts "$out/root/usr/bin/vpnpick" >"$out/hardening" ||
        fail "hardening-check $opts: $(cat "$out/hardening")"
    cat "$out/hardening"
    local unprotected
    unprotected=$(sed -n 's/^\tunprotected: //p' "$out/hardening" | grep -vxE 'memcpy|memmove|memset' || true)
    [ -z "$unprotected" ] || fail "unprotected fortifiable calls: $unprotected"
    nm -u "$probe" | grep -qw __memcpy_chk || fail "fortify is off: the probe calls $(nm -u "$probe" | grep -o 'memcpy.*')"
    case $arch in
    amd64 | i386)
        readelf -n "$probe" | grep -q 'x86 feature: IBT, SHSTK' ||
            fail "control-flow protection is off: $(readelf -n "$probe" | grep -i feature || echo no property note)"
        objdump -d "$probe" | grep -qE 'or[bwlq]? +\$0x0,\(%[er]sp\)' || fail "the probe's big frame has no stack clash probes: $(objdump -d "$probe" | grep -A8 '<_Z8bigframev>:')"
        ;;
    arm64)
        readelf -n "$probe" | grep -q 'AArch64 feature: BTI, PAC' ||
            fail "branch protection is off: $(readelf -n "$probe" | grep -i feature || echo no property note)"
        ;;
    esac
}

# Builds a copy of the source in folder $1 and its package, as the README
# says, in $1/build/deb. The build folders of the source, wherever they are,
# stay out.
buildcopy() {
    local skip=()
    [[ $build/ != "$source"/* ]] || skip=(--exclude="./${build#"$source"/}")
    mkdir -p "$1"
    tar -C "$source" --exclude=./build --exclude=./.git "${skip[@]}" -cf - . | tar -C "$1" -xf -
    chmod -R u+w "$1" # a source unpacked read-only, as a distributor checks it
    (cd "$1" && cmake -S . -B build/deb -DBUILD_TESTING=OFF && cmake --build build/deb -j4 &&
        cd build/deb && cpack -G DEB) >"$1.log" 2>&1 || { cat "$1.log"; fail "build in $1"; }
}

row_reproducible() {
    local sums
    export SOURCE_DATE_EPOCH=1798000000
    buildcopy "$out/one/vpnpick" &
    buildcopy "$out/elsewhere/two/src" &
    wait -n && wait -n || fail "a build failed"
    sums=$(cd "$out" && sha256sum one/vpnpick/build/deb/*.deb elsewhere/two/src/build/deb/*.deb)
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" = 1 ] || fail "the two packages differ"
}

# Debian 13 gives a user's session umask 0002, and others set 077 or 027;
# what a build makes follows the umask unless told otherwise.
row_umask() {
    local mask folders
    for mask in 0002 077 027; do
        (umask "$mask" && buildcopy "$out/umask$mask") &
    done
    wait -n && wait -n && wait -n || fail "a build failed"
    for mask in 0002 077 027; do
        folders=$(dpkg-deb -c "$out"/umask$mask/build/deb/*.deb | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $NF }')
        [ -z "$folders" ] || fail "under umask $mask, folders not 0755: $folders"
        lint "$out"/umask$mask/build/deb/*.deb
    done
}

runrow "$row"
