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
    "build:60:cpack makes the Debian package that the other rows read"
    "install:60:cmake --install into any prefix or DESTDIR puts the program, the manual, the licence and the changelog in place, and the uninstall takes all of it away, even after cpack"
    "folders:120:absolute install folders, as Fedora's and Nix's builds give, are taken as given, and the uninstall empties the root"
    "readme:400:without README.md, or with a distribution's edits to it, the tree configures and builds"
    "metadata:30:the package is named vpnpick, has the project's version and depends on openvpn, sudo and libc6"
    "contents:30:the package holds exactly the program, the compressed manual, copyright, changelog and overrides"
    "lintian:120:lintian finds no error and no warning in the package"
    "apt:400:apt-get installs it, PATH and man find it, the end-to-end cases pass on /usr/bin/vpnpick, an uninstall leaves its files be, apt-get removes it"
    "hardened:60:the program is hardened: PIE, stack protector and clash probes, full RELRO, fortify, CET"
    "reproducible:180:two builds in two folders with the same SOURCE_DATE_EPOCH give the same package"
    "umask:400:built under umask 0002 (a Debian 13 user's), 077 or 027, the package has 0755 folders and passes lintian"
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

# What cpack's Debian packages take: the rows that read one need it too.
packaging=(dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file)

row_build() {
    needs "${packaging[@]}"
    rm -rf "$debdir"
    (cd "$build" && cpack -G DEB -B "$debdir" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
    [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$debdir")"
}

# The files of tests/installed-files as an install into folder $1 puts them,
# with the folders that $2 names for bin, share/man and share/doc/vpnpick.
installed() { # prefix [bindir mandir docdir]
    sed "s|^bin/|${2:-$1/bin}/|; s|^share/man/|${3:-$1/share/man}/|; s|^share/doc/vpnpick/|${4:-$1/share/doc/vpnpick}/|" \
        "$source/tests/installed-files" | sort
}

uninstalled() { # build root [destdir]: the uninstall, after which root must be empty
    DESTDIR=${3:-} cmake -P "$1/uninstall.cmake" >"$out/uninstall.log" 2>&1 || { cat "$out/uninstall.log"; fail "the uninstall"; }
    same "" "$(find "$2" -mindepth 1)" "left after the uninstall"
    [ ! -e "$1/install_record.txt" ] || fail "the uninstall kept its record"
}

row_install() {
    needs "${packaging[@]}"
    # cmake's own way to choose the prefix when installing, then cpack in the
    # same tree, which writes its own install over cmake's manifest.
    mkdir "$out/prefix"
    cmake --install "$build" --prefix "$out/prefix/opt/x" >/dev/null
    same "$(installed "$out/prefix/opt/x")" "$(find "$out/prefix" -type f | sort)" "files cmake --install made"
    (cd "$build" && cpack -G DEB -B "$out/deb" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
    uninstalled "$build" "$out/prefix"
    # Into an empty root, as a distribution stages its package.
    mkdir "$out/root"
    DESTDIR=$out/root cmake --install "$build" >/dev/null
    local prefix
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    same "$(installed "$out/root$prefix")" "$(find "$out/root" -type f | sort)" "files a DESTDIR install made"
    uninstalled "$build" "$out/root" "$out/root"
}

row_folders() {
    local fedora=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_BINDIR=/usr/bin -DCMAKE_INSTALL_MANDIR=/usr/share/man
        "-DCMAKE_INSTALL_DOCDIR=/usr/share/doc/vpnpick-$version")
    local store=/nix/store/0123456789abcdfghijklmnpqrsvwxyz-vpnpick-$version
    local nix=("-DCMAKE_INSTALL_PREFIX=$store" "-DCMAKE_INSTALL_BINDIR=$store/bin"
        "-DCMAKE_INSTALL_MANDIR=$store-man/share/man" "-DCMAKE_INSTALL_DOCDIR=$store-doc/share/doc/vpnpick")
    (cmake -S "$source" -B "$out/fedora" -DBUILD_TESTING=OFF "${fedora[@]}" && cmake --build "$out/fedora" -j4) \
        >"$out/fedora.log" 2>&1 &
    (cmake -S "$source" -B "$out/nix" -DBUILD_TESTING=OFF "${nix[@]}" && cmake --build "$out/nix" -j4) \
        >"$out/nix.log" 2>&1 &
    wait -n && wait -n || { cat "$out/fedora.log" "$out/nix.log"; fail "a build failed"; }
    local layout name prefix bindir mandir docdir root
    for layout in "fedora /usr /usr/bin /usr/share/man /usr/share/doc/vpnpick-$version" \
        "nix $store $store/bin $store-man/share/man $store-doc/share/doc/vpnpick"; do
        read -r name prefix bindir mandir docdir <<<"$layout"
        root=$out/$name.root
        mkdir "$root"
        DESTDIR=$root cmake --install "$out/$name" >/dev/null
        same "$(installed "$root$prefix" "$root$bindir" "$root$mandir" "$root$docdir")" \
            "$(find "$root" -type f | sort)" "files of the $name layout"
        same "" "$(find "$root" -type d -empty)" "empty folders of the $name layout"
        uninstalled "$out/$name" "$root" "$root"
    done
}

# Configuring takes only the files that the build uses: the README is the
# distributor's to change or leave out.
row_readme() {
    copysource "$source" "$out/without"
    rm "$out/without/README.md"
    copysource "$source" "$out/edited"
    sed -i 's|^    sudo apt-get install ./build/deb/.*|    sudo apt-get install vpnpick|' "$out/edited/README.md"
    printf '\nOlder releases: vpnpick-1.2.0.tar.gz, vpnpick_1.2.0-1_amd64.deb.\n' >>"$out/edited/README.md"
    local tree
    for tree in without edited; do
        (cmake -S "$out/$tree" -B "$out/$tree/build" && cmake --build "$out/$tree/build" -j4) >"$out/$tree.log" 2>&1 &
    done
    wait -n && wait -n || { cat "$out/without.log" "$out/edited.log"; fail "a build failed"; }
}

row_metadata() {
    needs "${packaging[@]}"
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
    needs "${packaging[@]}"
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

row_lintian() {
    needs "${packaging[@]}" lintian:lintian
    lint "$deb"
}

row_apt() {
    [ "$(id -u)" = 0 ] || skip "installing the package with apt-get takes real root; $roothint"
    needs "${packaging[@]}" python3:python3 /usr/bin/time:time
    needns
    # An install of this tree's into /usr, over the package: its uninstall must
    # leave every file that the package owns, say so and fail.
    cmake -S "$source" -B "$out/usr" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$out/usr.log" 2>&1 &&
        cmake --build "$out/usr" -j4 >>"$out/usr.log" 2>&1 || { cat "$out/usr.log"; fail "the build into /usr"; }
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var -- sh -euc '
        fail() { echo "FAIL: $*" >&2; exit 1; }
        apt-get install -y "$1" >/dev/null 2>&1 || fail "apt-get install"
        [ "$(command -v vpnpick)" = /usr/bin/vpnpick ] || fail "vpnpick not on PATH"
        [ "$(man -w vpnpick)" = /usr/share/man/man1/vpnpick.1.gz ] || fail "man -w vpnpick"
        # As CONTRIBUTING.md tells a distribution to test the installed program.
        (cd "$2" && python3 tests/e2e.py /usr/bin/vpnpick) >"$4/e2e.log" 2>&1 || { cat "$4/e2e.log"; fail "e2e.py /usr/bin/vpnpick"; }
        tail -n 3 "$4/e2e.log"
        cmake --install "$3" >/dev/null
        ! cmake -P "$3/uninstall.cmake" >"$4/uninstall.log" 2>&1 || { cat "$4/uninstall.log"; fail "the uninstall over the package succeeded"; }
        grep -q "Left alone, as a package owns it (vpnpick: /usr/bin/vpnpick)" "$4/uninstall.log" || { cat "$4/uninstall.log"; fail "the uninstall does not say what it left"; }
        [ -e "$3/install_record.txt" ] || fail "the uninstall lost its record"
        dpkg-query -L vpnpick | while read -r path; do [ -e "$path" ] || fail "the uninstall took $path"; done
        apt-get remove -y vpnpick >/dev/null 2>&1 || fail "apt-get remove"
        [ ! -e /usr/bin/vpnpick ] || fail "removing left /usr/bin/vpnpick"
    ' sh "$deb" "$source" "$out/usr" "$out"
}

row_hardened() {
    needs "${packaging[@]}" hardening-check:devscripts readelf:binutils objdump:binutils nm:binutils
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
# says, in $1/build/deb.
buildcopy() {
    copysource "$source" "$1"
    (cd "$1" && cmake -S . -B build/deb -DBUILD_TESTING=OFF && cmake --build build/deb -j4 &&
        cd build/deb && cpack -G DEB) >"$1.log" 2>&1 || { cat "$1.log"; fail "build in $1"; }
}

row_reproducible() {
    needs "${packaging[@]}"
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
    needs "${packaging[@]}" lintian:lintian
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
