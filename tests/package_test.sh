#!/bin/bash
# What cmake --install and the Debian package put in place, and whether the
# package is one that Debian's tools accept: a table of rows, each a sentence
# and the function that checks it, each its own test so that they run side by
# side. The row "build" makes the package that the others read; only "apt"
# installs it, where /usr, /var and /etc are overlays (see ./ns), and needs
# real root for that. The others run as any user.
#
# usage: package_test.sh --list                    the rows, with their time limits and needs
#        package_test.sh BUILD_DIR --config=CONFIG HARDENING_PROBE.so HARDENING_PROBE.o ROW
# A row that cannot run here says why and exits 77.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=rows.sh
. "$here/rows.sh"
# What cpack's Debian packages take: the rows that make or read one need it,
# and only they, as a Fedora or Arch build root has none of it.
debtools="dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev file:file"
row build 60 "$debtools" \
    "cpack makes the Debian package that the other rows read"
unchanged "linter needs tarball" \
    "it packs the build folder with dpkg's tools, which need no root nor namespaces, runs no linter, and reads none of the source that a clone has and the tarball lacks"
row install 60 "-" \
    "cmake --install into any prefix or DESTDIR puts the program, the manual, the licence, README and NEWS where the build's folders say, and nothing of Debian's, and the uninstall takes all of it away, even after cpack"
unchanged "compiler linter needs" \
    "it installs and uninstalls the files that the build made, whichever compiler made them, with no linter, root or namespaces"
row folders 120 "-" \
    "absolute install folders, as Fedora's and Nix's builds give, are taken as given, and the uninstall empties the root"
unchanged "generator linter asuser needs tarball" \
    "it configures and builds the source as it stands, out of tree, with CMake's default generator and build type whatever the lane's, in folders of its own, whoever runs it; no linter, root or namespaces"
row readme 400 "-" \
    "without README.md, or with a distribution's edits to it, the tree configures and builds"
unchanged "generator linter asuser needs" \
    "it builds copies of its own, whoever runs it, with CMake's default generator and build type; no linter, root or namespaces"
# fortify and flags configure with builders' flags of their own, which a
# lane's flags cannot reach; the compiler is the build's.
row fortify 120 "python3:python3 make:make" \
    "a _FORTIFY_SOURCE level that the builder gives is kept, and level 2 is added only where none is given and the compiler optimises"
unchanged "flags generator linter asuser needs tarball" \
    "each case configures a build of its own from the source as it stands, with its own flags, Make and build type, and reads only its compile commands; no linter, root or namespaces"
row flags 120 "python3:python3 make:make readelf:binutils" \
    "a hardening flag that the builder's flags settle is theirs: none of ours of its kind comes after it; a warning about a flag of theirs leaves ours in, and a change of theirs checks ours again"
unchanged "flags generator linter asuser needs tarball" \
    "each case configures a build of its own from the source as it stands, with its own flags, Make and build type, and reads only its commands; no linter, root or namespaces"
row pie 60 "python3:python3 make:make" \
    "the program is compiled -fPIE and linked -pie, its objects -fPIC, through the hardening target: a program and a library added at the end of CMakeLists.txt, which link nothing of ours, get none of them beyond the builder's flags"
unchanged "linter asuser needs tarball" \
    "it builds a copy of its own, the same from a clone or the tarball, whoever runs it; no linter, root or namespaces"
row targets 120 "$debtools make:make" \
    "in the README's build, make package makes the .deb alone, and no package_source is offered"
unchanged "generator linter asuser needs tarball" \
    "it builds a copy of its own, the same from a clone or the tarball, whoever runs it, with the README's Make and default build type; no linter, root or namespaces"
row subproject 120 "make:make" \
    "taken in by a parent project with add_subdirectory, beside a docs target of the parent's, it configures and builds, and the parent's ctest passes with none of our rows"
unchanged "generator linter asuser needs tarball" \
    "its parent project takes the source as it stands, with Make and the parent's default build type, in a folder of its own; no linter, root or namespaces"
row nogtest 60 "-" \
    "without GoogleTest, configuring fails in one line that names the package and -DBUILD_TESTING=OFF, or for a cross build -DVPNPICK_GTEST_SOURCE"
unchanged "generator linter asuser needs tarball" \
    "it only configures the source as it stands, with CMake's default generator, in a folder of its own, and fails before any build; no linter, root or namespaces"
row metadata 30 "$debtools" \
    "the package is named vpnpick, has the project's version and depends on openvpn, sudo and libc6"
unchanged "linter asuser needs tarball" \
    "it reads the package's fields with dpkg-deb, which are the same whoever packed it, from a clone or the tarball; no linter, root or namespaces"
row facts 120 "$debtools git:git" \
    "the version, date, summary, description, maintainer and runtime dependencies, each changed in its one home, change in the .deb, its manual and changelog, and the RPM spec file and PKGBUILD"
unchanged "compiler flags generator linter asuser needs tarball" \
    "it builds and packs a copy of its own, made a git tree of its own, with CMake's default generator; it reads only texts, which no compiler, flags or owner change; no linter, root or namespaces"
row contents 30 "$debtools" \
    "the package holds exactly the program, the manual, README and NEWS compressed, Debian's copyright and changelog, and the overrides"
unchanged "compiler linter needs tarball" \
    "it lists the package's files and their modes, which the install and cpack decide whichever compiler made the program, from a clone or the tarball; no linter, root or namespaces"
row lintian 120 "$debtools lintian:lintian" \
    "lintian finds no error and no warning in the package"
unchanged "linter needs tarball" \
    "lintian, no linter of that context, judges the package alone, which is the same from a clone or the tarball; no root or namespaces"
row apt 400 "root ns $debtools python3:python3 /usr/bin/time:time" \
    "apt-get installs it, PATH and man find it, the end-to-end cases pass on /usr/bin/vpnpick, an uninstall leaves its files be, apt-get removes it"
unchanged "linter tarball" \
    "it runs no linter, and the package that it installs is the same from a clone or the tarball"
row hardened 60 "$debtools hardening-check:devscripts readelf:binutils objdump:binutils nm:binutils" \
    "the program is hardened: PIE, stack protector and clash probes, full RELRO, fortify, CET"
unchanged "linter asuser needs tarball" \
    "it reads the program and the probe with binutils and hardening-check, whoever built them, from a clone or the tarball; no linter, root or namespaces"
row reproducible 180 "$debtools" \
    "two builds in two folders with the same SOURCE_DATE_EPOCH give the same package"
unchanged "linter asuser needs" \
    "its two builds are copies of its own, made under the one umask by the one user; no linter, root or namespaces"
row umask 400 "$debtools lintian:lintian" \
    "built under umask 0002 (a Debian 13 user's), 077 or 027, the package has 0755 folders and passes lintian"
unchanged "linter needs tarball" \
    "it builds copies of its own, the same from a clone or the tarball, and runs lintian, no linter of that context; no root or namespaces"
[ "${1:-}" != --list ] || { listrows; exit 0; }

build=$(cd "$1" && pwd)
# The configuration that ctest runs, which a multi-config build needs told;
# empty for a single-config build.
config=${2#--config=}
probe=$3
object=$4
row=$5
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Every tool's temporary files, lintian's among them, go with this row's.
export TMPDIR=$out/tmp
mkdir "$TMPDIR"
# cpack's archive library cannot name a file whose folder is not ASCII under
# LANG=C or POSIX; C.UTF-8 is glibc's own, always there.
export LC_ALL=C.UTF-8

# What the build says of itself, for its tests.
built() { sed -n "s/^$1=//p" "$build/vpnpick-build.txt"; }
version=$(built version)
source=$(built source)
prefix=$(built prefix)
# The build's bin, man and doc folders: under the prefix, or absolute, as
# Fedora's and Nix's builds give them.
folders=("$(built bindir)" "$(built mandir)" "$(built docdir)")
debdir=$build/package
# The package's architecture and name, for the rows that need dpkg.
debian() {
    arch=$(dpkg --print-architecture)
    deb=$debdir/vpnpick_${version}-1_${arch}.deb
}
# The build's own configuration, for the commands that take one.
asbuilt=(--config "$config") packed=(-C "$config")
[ -n "$config" ] || asbuilt=() packed=()
# Waits for each job by its pid: a wait for whichever job ends next can
# lose one that ends together with another.
waitall() { # pid...: fails unless every job succeeds
    local pid status=0
    for pid; do wait "$pid" || status=1; done
    return $status
}

row_build() {
    debian
    rm -rf "$debdir"
    (cd "$build" && cpack -G DEB "${packed[@]}" -B "$debdir" >"$out/cpack.log") || { cat "$out/cpack.log"; fail cpack; }
    [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$debdir")"
}

# The files of tests/installed-files where an install under the root folder
# $1 with prefix $2 puts them, given its bin, man and doc folders.
installed() { # root prefix bindir mandir docdir
    local root=$1 prefix=$2 dir to=()
    shift 2
    for dir; do
        [[ $dir == /* ]] || dir=$prefix/$dir
        to+=("$root$dir")
    done
    sed "s|^bin/|${to[0]}/|; s|^share/man/|${to[1]}/|; s|^share/doc/vpnpick/|${to[2]}/|" \
        "$source/tests/installed-files" | sort
}

# A row that judges the package by Debian's layout skips where the build's
# folders put it elsewhere, as a Nix build's do. cpack's prefix is /usr.
needdebianlayout() {
    local want=(/usr/bin /usr/share/man /usr/share/doc/vpnpick) got=() dir
    for dir in "${folders[@]}"; do
        [[ $dir == /* ]] || dir=/usr/$dir
        got+=("$dir")
    done
    [ "${got[*]}" = "${want[*]}" ] ||
        skip "this build installs into ${got[*]}, not Debian's ${want[*]}, and this row judges a Debian package"
}

uninstalled() { # build root [destdir]: the uninstall, after which root must be empty
    DESTDIR=${3:-} cmake -P "$1/uninstall.cmake" >"$out/uninstall.log" 2>&1 || { cat "$out/uninstall.log"; fail "the uninstall"; }
    same "" "$(find "$2" -mindepth 1)" "left after the uninstall"
    [ ! -e "$1/install_record.txt" ] || fail "the uninstall kept its record"
}

row_install() {
    # cmake's own way to choose the prefix when installing, then cpack in the
    # same tree, which writes its own install over cmake's manifest: any of
    # its generators does, a plain tarball needing no Debian tool, told to
    # stage under DESTDIR as the Debian one does, or absolute folders would
    # go to the machine's own. Every install is under a root folder of the
    # row's own: --prefix moves no absolute folder, and the build's may be
    # absolute.
    mkdir "$out/prefix"
    DESTDIR=$out/prefix cmake --install "$build" "${asbuilt[@]}" --prefix /opt/x >/dev/null
    same "$(installed "$out/prefix" /opt/x "${folders[@]}")" "$(find "$out/prefix" -type f | sort)" \
        "files cmake --install --prefix made"
    (cd "$build" && cpack -G TGZ -D CPACK_SET_DESTDIR=ON "${packed[@]}" -B "$out/tgz" >"$out/cpack.log") ||
        { cat "$out/cpack.log"; fail cpack; }
    uninstalled "$build" "$out/prefix"
    # Into an empty root, as a distribution stages its package.
    mkdir "$out/root"
    DESTDIR=$out/root cmake --install "$build" "${asbuilt[@]}" >/dev/null
    same "$(installed "$out/root" "$prefix" "${folders[@]}")" "$(find "$out/root" -type f | sort)" \
        "files a DESTDIR install made"
    uninstalled "$build" "$out/root" "$out/root"
}

row_folders() {
    local fedora=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_BINDIR=/usr/bin -DCMAKE_INSTALL_MANDIR=/usr/share/man
        "-DCMAKE_INSTALL_DOCDIR=/usr/share/doc/vpnpick-$version")
    local store=/nix/store/0123456789abcdfghijklmnpqrsvwxyz-vpnpick-$version
    local nix=("-DCMAKE_INSTALL_PREFIX=$store" "-DCMAKE_INSTALL_BINDIR=$store/bin"
        "-DCMAKE_INSTALL_MANDIR=$store-man/share/man" "-DCMAKE_INSTALL_DOCDIR=$store-doc/share/doc/vpnpick")
    local jobs=()
    (cmake -S "$source" -B "$out/fedora" -DBUILD_TESTING=OFF "${fedora[@]}" && cmake --build "$out/fedora" -j4) \
        >"$out/fedora.log" 2>&1 &
    jobs+=($!)
    (cmake -S "$source" -B "$out/nix" -DBUILD_TESTING=OFF "${nix[@]}" && cmake --build "$out/nix" -j4) \
        >"$out/nix.log" 2>&1 &
    jobs+=($!)
    waitall "${jobs[@]}" || { cat "$out/fedora.log" "$out/nix.log"; fail "a build failed"; }
    local layout name prefix bindir mandir docdir root
    for layout in "fedora /usr /usr/bin /usr/share/man /usr/share/doc/vpnpick-$version" \
        "nix $store $store/bin $store-man/share/man $store-doc/share/doc/vpnpick"; do
        read -r name prefix bindir mandir docdir <<<"$layout"
        root=$out/$name.root
        mkdir "$root"
        DESTDIR=$root cmake --install "$out/$name" >/dev/null
        same "$(installed "$root" "$prefix" "$bindir" "$mandir" "$docdir")" \
            "$(find "$root" -type f | sort)" "files of the $name layout"
        same "" "$(find "$root" -type d -empty)" "empty folders of the $name layout"
        uninstalled "$out/$name" "$root" "$root"
    done
}

# Configuring takes only the files that the build uses: the README is the
# distributor's to change or leave out.
row_readme() {
    copytree "$source" "$out/without"
    rm "$out/without/README.md"
    copytree "$source" "$out/edited"
    sed -i 's|^    sudo apt-get install ./build/deb/.*|    sudo apt-get install vpnpick|' "$out/edited/README.md"
    printf '\nOlder releases: vpnpick-1.2.0.tar.gz, vpnpick_1.2.0-1_amd64.deb.\n' >>"$out/edited/README.md"
    local tree jobs=()
    for tree in without edited; do
        (cmake -S "$out/$tree" -B "$out/$tree/build" && cmake --build "$out/$tree/build" -j4) >"$out/$tree.log" 2>&1 &
        jobs+=($!)
    done
    waitall "${jobs[@]}" || { cat "$out/without.log" "$out/edited.log"; fail "a build failed"; }
}

# Configures a build of the row's own in folder $1, with this build's
# compiler, the builder's flags $2 and $3 (compile, link) and build type $4;
# its log is $1.log. Make's, whose link command is a file to read.
configured() { # dir cxxflags ldflags type
    cmake -S "$source" -B "$1" -G "Unix Makefiles" -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_CXX_COMPILER="$(built compiler)" -DCMAKE_CXX_FLAGS="$2" \
        -DCMAKE_EXE_LINKER_FLAGS="$3" -DCMAKE_BUILD_TYPE="$4" >"$1.log" 2>&1 || { cat "$1.log"; fail "configuring $1"; }
}

# The fortify level that main.cc is compiled with, for each case: its own
# compile command, told to preprocess, says what glibc's headers see, or
# "none". Anything it says on standard error, a redefinition, fails.
row_fortify() {
    local cases=( # the builder's flags | build type | level
        "-O2 -D_FORTIFY_SOURCE=3|None|3"
        "-D_FORTIFY_SOURCE=3|Release|3"
        "-D_FORTIFY_SOURCE=3|RelWithDebInfo|3"
        "-O2 -Wp,-D_FORTIFY_SOURCE=3|None|3"
        "-Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3|RelWithDebInfo|3"
        "-D_FORTIFY_SOURCE=1|Release|1"
        "-O2 -U_FORTIFY_SOURCE|None|none"
        "-O2 -Wp,-U_FORTIFY_SOURCE|RelWithDebInfo|none"
        "-U_FORTIFY_SOURCE|Release|none"
        "|Release|2"
        "|RelWithDebInfo|2"
        "-O2|None|2"
        "|None|none"
        "|Debug|none"
    )
    local i given type want got wrong=() jobs=()
    for i in "${!cases[@]}"; do
        IFS='|' read -r given type want <<<"${cases[i]}"
        configured "$out/fortify$i" "$given" "" "$type" &
        jobs+=($!)
    done
    waitall "${jobs[@]}" || fail "configuring failed"
    for i in "${!cases[@]}"; do
        IFS='|' read -r given type want <<<"${cases[i]}"
        # The level, and whatever the compiler says besides.
        got=$("$here/maincommand" --fortify "$out/fortify$i" 2>&1)
        [ "$got" = "${want/none/}" ] || wrong+=("builder's flags '$given', $type: want $want, got ${got:-none}")
    done
    [ ${#wrong[@]} = 0 ] || fail "the fortify level of main.cc:$(printf '\n  %s' "${wrong[@]}")"
}

# Where the builder's flags settle a hardening flag, its word is the last of
# its kind on main.cc's compile command, as the last one is the one the
# compiler takes; a builder's -z lazy leaves the program binding lazily.
# Where the compiler warns about a flag of the builder's own (gcc on
# -Wformat-y2k without -Wformat, clang on -ffat-lto-objects), ours are added
# all the same.
row_flags() {
    # Ubuntu's link-time optimisation, and a flag that gcc warns about.
    local warned="-O2 -flto=auto -ffat-lto-objects -Wformat-y2k" lto="-flto=auto -ffat-lto-objects"
    local cases=( # compile flags ; link flags ; a pattern of the kind ; the word that must come last
        "$warned;$lto;-f(no-)?stack-clash-protection;-fstack-clash-protection"
        "$warned;$lto;-f(no-)?stack-protector.*;-fstack-protector-strong"
        "-O2 -fstack-protector-all;;-f(no-)?stack-protector.*;-fstack-protector-all"
        "-O2 -fno-stack-protector;;-f(no-)?stack-protector.*;-fno-stack-protector"
        "-O2 -fcf-protection=none;;-f(no-)?cf-protection.*;-fcf-protection=none"
        "-O2 -fno-stack-clash-protection;;-f(no-)?stack-clash-protection;-fno-stack-clash-protection"
        "-O2 -Wformat=2;;-W(no-)?format(=[0-9])?;-Wformat=2"
    )
    case $(uname -m) in
    x86_64 | i?86) cases+=("$warned;$lto;-f(no-)?cf-protection.*;-fcf-protection") ;;
    esac
    local i cxxflags ldflags kind want got wrong=() jobs=()
    for i in "${!cases[@]}"; do
        IFS=';' read -r cxxflags ldflags kind want <<<"${cases[i]}"
        configured "$out/flags$i" "$cxxflags" "$ldflags" RelWithDebInfo &
        jobs+=($!)
    done
    configured "$out/lazy" -O2 -Wl,-z,lazy RelWithDebInfo &
    jobs+=($!)
    waitall "${jobs[@]}" || fail "configuring failed"
    for i in "${!cases[@]}"; do
        IFS=';' read -r cxxflags ldflags kind want <<<"${cases[i]}"
        got=$("$here/maincommand" "$out/flags$i" | { grep -E "^($kind)$" || true; } | tail -n 1)
        [ "$got" = "$want" ] || wrong+=("builder's flags '$cxxflags' '$ldflags': want $want last, got ${got:-nothing}")
    done
    # The program so linked binds every symbol at start: the link's flags
    # take a form of each compiler's own (clang's -Xlinker). Linked with the
    # builder's -z lazy, it binds lazily.
    local dir
    for dir in flags0 lazy; do
        make -C "$out/$dir" vpnpick >"$out/$dir.build.log" 2>&1 || { cat "$out/$dir.build.log"; fail "building $out/$dir"; }
    done
    grep -q 'FLAGS.*BIND_NOW' <<<"$(readelf -d "$out/flags0/vpnpick")" ||
        wrong+=("builder's flags '$warned' '$lto': the program lacks BIND_NOW: $(readelf -d "$out/flags0/vpnpick")")
    ! grep -qE 'FLAGS.*(BIND_NOW| NOW)' <<<"$(readelf -d "$out/lazy/vpnpick")" ||
        wrong+=("builder's flags '-O2' '-Wl,-z,lazy': the program binds at start: $(readelf -d "$out/lazy/vpnpick" | grep FLAGS)")
    # Flags that are no longer the builder's are checked again.
    configured "$out/flags0" "-O2 -g1" "" RelWithDebInfo
    grep -q 'Performing Test VPNPICK_CXX__fstack_clash_protection' "$out/flags0.log" ||
        wrong+=("reconfigured with other flags, the flag checks were not run again: $(cat "$out/flags0.log")")
    [ ${#wrong[@]} = 0 ] || fail "hardening flags:$(printf '\n  %s' "${wrong[@]}")"
}

# The position-independent words among words read one a line, in order.
picwords() { grep -xE -- '-f(no-)?(pic|PIC|pie|PIE)|-(no-)?pie|-static-pie' || true; }

# The words of the compile command of the source named $2 in the build in
# folder $1, one a line, from its compile_commands.json.
compilewords() { # dir source
    python3 -c '
import json, shlex, sys
for c in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if c["file"].endswith("/" + sys.argv[2]):
        print("\n".join(shlex.split(c["command"])))
        sys.exit(0)
sys.exit("no " + sys.argv[2] + " among the compile commands in " + sys.argv[1])
' "$1" "$2"
}

# The words of $1 that $2 lacks, each as often as $1 has it more, on one
# line: what a command adds to the builder's flags.
beyond() { comm -23 <(sort <<<"$1") <(sort <<<"$2") | paste -sd ' ' -; }

# Position-independent code is a property of the targets that take the
# hardening, not of the folder: a program and a library added after all of
# ours, as a distributor might add a tool of theirs, are compiled and linked
# as the builder's flags alone have them. Make's, whose link command is a
# file to read.
row_pie() {
    copytree "$source" "$out/pie"
    printf 'int main() { return 0; }\n' >"$out/pie/stranger.cc"
    printf 'int stranger() { return 0; }\n' >"$out/pie/strangerlib.cc"
    printf '%s\n' "add_executable(stranger stranger.cc)" "add_library(strangerlib STATIC strangerlib.cc)" \
        >>"$out/pie/CMakeLists.txt"
    local cxxflags ldflags dir=$out/pie/build
    cxxflags=$(built cxxflags) ldflags=$(built ldflags)
    cmake -S "$out/pie" -B "$dir" -G "Unix Makefiles" -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_CXX_COMPILER="$(built compiler)" -DCMAKE_CXX_FLAGS="$cxxflags" \
        -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_BUILD_TYPE="$(built buildtype)" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "configuring $dir"; }
    # The builder's words, which every compile has, and every link with the
    # link's own.
    local compiled linked
    compiled=$(tr -s ' ' '\n' <<<"$cxxflags" | picwords)
    linked=$(tr -s ' ' '\n' <<<"$cxxflags $ldflags" | picwords)
    local what want got wrong=()
    for what in "main.cc|-fPIE" "quote.cc|-fPIC" "stranger.cc|" "strangerlib.cc|"; do
        IFS='|' read -r what want <<<"$what"
        got=$(beyond "$(compilewords "$dir" "$what" | picwords)" "$compiled")
        [ "$got" = "$want" ] || wrong+=("compiling $what: want ${want:-nothing}, got ${got:-nothing}")
    done
    for what in "vpnpick|-fPIE -pie" "stranger|"; do
        IFS='|' read -r what want <<<"$what"
        got=$(beyond "$(tr -s ' ' '\n' <"$dir/CMakeFiles/$what.dir/link.txt" | picwords)" "$linked")
        [ "$got" = "$want" ] || wrong+=("linking $what: want ${want:-nothing}, got ${got:-nothing}")
    done
    [ ${#wrong[@]} = 0 ] || fail "position-independent words beyond the builder's:$(printf '\n  %s' "${wrong[@]}")"
}

# CPack's standard targets in the README's package build: make package is
# cpack with the generator the project names.
row_targets() {
    debian
    copytree "$source" "$out/vpnpick"
    local tree=$out/vpnpick/build/deb
    (cd "$out/vpnpick" && cmake -S . -B build/deb -DBUILD_TESTING=OFF -G "Unix Makefiles" &&
        cmake --build build/deb -j4) >"$out/targets.log" 2>&1 || { cat "$out/targets.log"; fail "the build"; }
    find "$tree" -maxdepth 1 -type f | sort >"$out/before"
    make -C "$tree" package >>"$out/targets.log" 2>&1 || { cat "$out/targets.log"; fail "make package"; }
    # cpack writes the install manifest, as any install does.
    same "$tree/$(basename "$deb")" "$(find "$tree" -maxdepth 1 -type f ! -name install_manifest.txt | sort | comm -13 "$out/before" -)" \
        "what make package made"
    ! make -C "$out/vpnpick/build/deb" help | grep -w package_source || fail "make offers package_source"
}

row_subproject() {
    mkdir "$out/parent"
    cat >"$out/parent/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES CXX)
include(CTest)
add_custom_target(docs ALL COMMAND \${CMAKE_COMMAND} -E echo "docs of the parent")
add_subdirectory([[$source]] vpnpick)
add_test(NAME parent COMMAND test -x \$<TARGET_FILE:vpnpick>)
END
    (cmake -S "$out/parent" -B "$out/parent/build" -G "Unix Makefiles" && cmake --build "$out/parent/build" -j4 &&
        ctest --test-dir "$out/parent/build" --output-on-failure) >"$out/parent.log" 2>&1 ||
        { cat "$out/parent.log"; fail "the parent project"; }
    same "Total Tests: 1" "$(ctest --test-dir "$out/parent/build" -N | grep '^Total Tests:')" "the parent's tests"
}

row_nogtest() {
    local log=$out/nogtest.log
    ! cmake -S "$source" -B "$out/nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$log" 2>&1 ||
        fail "configured without GoogleTest"
    grep -qx ' *The unit tests need GoogleTest: install libgtest-dev (Debian, Ubuntu), .* -DBUILD_TESTING=OFF\.' \
        "$log" || fail "no one line naming libgtest-dev and -DBUILD_TESTING=OFF: $(cat "$log")"
    # The names it gives Fedora's and Arch's are those of the recipes.
    local distro name
    for distro in fedora:Fedora arch:Arch; do
        name=$(sed 's/#.*//' "$source/packaging/counterparts" |
            awk -v d="${distro%:*}" '$1 == d && $2 != "root" { for (i = 3; i <= NF; i++) if ($i == "libgtest-dev") print $2 }')
        grep -qF "$name (${distro#*:}" "$log" ||
            fail "want ${name:-no name} (${distro#*:}), packaging/counterparts' name for libgtest-dev, in: $(cat "$log")"
    done
    # A cross build (a system named makes one) needs GoogleTest's source,
    # whatever is installed for this machine.
    ! cmake -S "$source" -B "$out/nogtest-cross" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        >"$log" 2>&1 || fail "a cross build configured without GoogleTest"
    grep -qx ' *The unit tests of a cross build need GoogleTest built for the target: configure with -DVPNPICK_GTEST_SOURCE=.* -DBUILD_TESTING=OFF\.' \
        "$log" || fail "no one line naming -DVPNPICK_GTEST_SOURCE and -DBUILD_TESTING=OFF: $(cat "$log")"
}

row_metadata() {
    debian
    same vpnpick "$(dpkg-deb -f "$deb" Package)" Package
    same "$version-1" "$(dpkg-deb -f "$deb" Version)" Version
    same "$arch" "$(dpkg-deb -f "$deb" Architecture)" Architecture
    local depends want
    depends=$(dpkg-deb -f "$deb" Depends)
    for want in $(packages runtime) libc6; do
        [[ ", $depends," =~ ", $want"[\ ,] ]] || fail "Depends lacks $want: $depends"
    done
}

row_contents() {
    debian
    needdebianlayout
    same "-rwxr-xr-x ./usr/bin/vpnpick
-rw-r--r-- ./usr/share/doc/vpnpick/NEWS.md.gz
-rw-r--r-- ./usr/share/doc/vpnpick/README.md.gz
-rw-r--r-- ./usr/share/doc/vpnpick/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vpnpick/copyright
-rw-r--r-- ./usr/share/lintian/overrides/vpnpick
-rw-r--r-- ./usr/share/man/man1/vpnpick.1.gz" \
        "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $NF }')" "files in the package"
}

# Each release fact in its one home, changed in a copy of the tree: the
# version and summary in CMakeLists.txt, the date on top of NEWS.md, the
# description in packaging/description, the maintainer given to cmake and,
# for the recipes, in packaging/packaging.cmake, and a runtime dependency
# dropped from tests/packages. Each must show the change wherever it is
# said, and nothing of what it was.
row_facts() {
    debian
    local tree=$out/facts git=(git -c user.name=facts -c user.email=facts@vpnpick.invalid)
    copytree "$source" "$tree"
    [ -d "$tree/.git" ] || (cd "$tree" && "${git[@]}" init -q && "${git[@]}" add -A && "${git[@]}" commit -qm tree)
    local summary="Choose a tunnel to connect with, from a numbered list"
    local contact="Fact Checker <facts@vpnpick.invalid>" maintainer="Recipe Keeper <recipes@vpnpick.invalid>"
    local gone
    gone=$(packages runtime | tail -n 1)
    sed -i "s/^project(vpnpick VERSION [0-9.]* DESCRIPTION \"[^\"]*\"/project(vpnpick VERSION 9.8.7 DESCRIPTION \"$summary\"/" \
        "$tree/CMakeLists.txt"
    sed -i "0,/^## /s/^## /## 9.8.7 (2030-01-02)\n\n- A release of the facts row.\n\n## /" "$tree/NEWS.md"
    printf 'A description of the facts row.\n\nIts second paragraph.\n' >"$tree/packaging/description"
    sed -i "s/^set(VPNPICK_CONTACT \"[^\"]*\"/set(VPNPICK_CONTACT \"$maintainer\"/" "$tree/packaging/packaging.cmake"
    sed -i "s/^\($gone .*\) runtime\( \|$\)/\1\2/" "$tree/tests/packages"
    (cd "$tree" && "${git[@]}" add -A && "${git[@]}" commit -qm facts) || fail "committing the facts in the copy"
    (cd "$tree" && cmake -S . -B build/deb -DBUILD_TESTING=OFF "-DVPNPICK_CONTACT=$contact" &&
        cmake --build build/deb -j4 && cd build/deb && cpack -G DEB && cd ../.. && packaging/dist bytes) \
        >"$out/facts.log" 2>&1 || { cat "$out/facts.log"; fail "the build, package and recipes of the copy"; }
    local package=$tree/build/deb/vpnpick_9.8.7-1_${arch}.deb spec=$tree/build/dist/vpnpick.spec
    local pkgbuild=$tree/build/dist/PKGBUILD
    [ -f "$package" ] || fail "no $(basename "$package") among: $(ls "$tree/build/deb")"
    dpkg-deb -x "$package" "$out/facts.root"
    local doc=$out/facts.root/usr/share/doc/vpnpick wrong=()
    has() { # what text pattern: the text must hold the pattern
        grep -qE -- "$3" <<<"$2" || wrong+=("$1 lacks /$3/: $(head -c 400 <<<"$2")")
    }
    lacks() { # what text pattern
        ! grep -qE -- "$3" <<<"$2" || wrong+=("$1 still has /$3/: $(grep -E -- "$3" <<<"$2" | head -n 3)")
    }
    local control manual changelog copyright
    control=$(dpkg-deb -f "$package")
    manual=$(zcat "$out/facts.root/usr/share/man/man1/vpnpick.1.gz")
    changelog=$(zcat "$doc/changelog.Debian.gz")
    copyright=$(cat "$doc/copyright")
    has "the .deb's control" "$control" "^Version: 9\.8\.7-1$"
    has "the .deb's control" "$control" "^Maintainer: $contact$"
    has "the .deb's control" "$control" "^Description: $summary$"
    has "the .deb's control" "$control" "^ A description of the facts row\.$"
    has "the .deb's control" "$control" "^ Its second paragraph\.$"
    lacks "the .deb's control" "$control" "^Depends:.*\b$gone\b"
    has "the manual" "$manual" '^\.TH VPNPICK 1 2030-01-02 "vpnpick 9\.8\.7"'
    has "the manual" "$manual" "^vpnpick \\\\- c${summary#C}$"
    has "the Debian changelog" "$(head -n 1 <<<"$changelog")" "^vpnpick \(9\.8\.7-1\) "
    has "the Debian changelog" "$changelog" "^ -- $contact  Wed, 02 Jan 2030 "
    has "the Debian copyright" "$copyright" "^Upstream-Contact: $contact$"
    has "the RPM spec file" "$(cat "$spec")" "^Version: +9\.8\.7$"
    has "the RPM spec file" "$(cat "$spec")" "^Summary: +$summary$"
    has "the RPM spec file" "$(cat "$spec")" "^A description of the facts row\.$"
    has "the RPM spec file" "$(cat "$spec")" "^\* Wed Jan 02 2030 $maintainer - 9\.8\.7-1$"
    lacks "the RPM spec file" "$(cat "$spec")" "^Requires: +$gone$"
    has "the PKGBUILD" "$(cat "$pkgbuild")" "^pkgver=9\.8\.7$"
    has "the PKGBUILD" "$(cat "$pkgbuild")" "^pkgdesc='$summary'$"
    lacks "the PKGBUILD" "$(cat "$pkgbuild")" "^depends=.*'$gone'"
    [ ${#wrong[@]} = 0 ] || fail "after the facts changed in their homes:$(printf '\n  %s' "${wrong[@]}")"
}

lint() { # deb
    # Info tags are shown, not failed on; lintian warns when run as root.
    # lintian 2.116 cannot read its own files in a temporary folder whose
    # name is not ASCII: it then gets a folder of its own in /tmp, gone with it.
    (
        if LC_ALL=C grep -q '[^ -~]' <<<"$TMPDIR"; then
            TMPDIR=$(mktemp -d /tmp/vpnpick-lintian.XXXXXX)
            trap 'rm -rf "$TMPDIR"' EXIT
        fi
        lintian --info --fail-on error,warning "$1" 2> >(grep -v 'root privileges' >&2)
    )
}

row_lintian() {
    debian
    needdebianlayout
    lint "$deb"
}

row_apt() {
    debian
    needdebianlayout
    # An install of this tree's into /usr, over the package: its uninstall must
    # leave every file that the package owns, say so and fail.
    cmake -S "$source" -B "$out/usr" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$out/usr.log" 2>&1 &&
        cmake --build "$out/usr" -j4 >>"$out/usr.log" 2>&1 || { cat "$out/usr.log"; fail "the build into /usr"; }
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/ns" --overlay /usr --overlay /var -- sh -euc '
        fail() { echo "FAIL: $*" >&2; exit 1; }
        apt-get install -y "$1" >"$4/apt.log" 2>&1 || { cat "$4/apt.log"; fail "apt-get install"; }
        [ "$(command -v vpnpick)" = /usr/bin/vpnpick ] || fail "vpnpick not on PATH"
        [ "$(man -w vpnpick)" = /usr/share/man/man1/vpnpick.1.gz ] || fail "man -w vpnpick"
        # As PACKAGING.md tells a distribution to test the installed program.
        (cd "$2" && python3 tests/e2e.py /usr/bin/vpnpick) >"$4/e2e.log" 2>&1 || { cat "$4/e2e.log"; fail "e2e.py /usr/bin/vpnpick"; }
        tail -n 3 "$4/e2e.log"
        cmake --install "$3" >/dev/null
        ! cmake -P "$3/uninstall.cmake" >"$4/uninstall.log" 2>&1 || { cat "$4/uninstall.log"; fail "the uninstall over the package succeeded"; }
        grep -q "Left alone, as a package owns it (vpnpick: /usr/bin/vpnpick)" "$4/uninstall.log" || { cat "$4/uninstall.log"; fail "the uninstall does not say what it left"; }
        [ -e "$3/install_record.txt" ] || fail "the uninstall lost its record"
        dpkg-query -L vpnpick | while read -r path; do [ -e "$path" ] || fail "the uninstall took $path"; done
        apt-get remove -y vpnpick >"$4/apt.log" 2>&1 || { cat "$4/apt.log"; fail "apt-get remove"; }
        [ ! -e /usr/bin/vpnpick ] || fail "removing left /usr/bin/vpnpick"
    ' sh "$deb" "$source" "$out/usr" "$out"
}

row_hardened() {
    debian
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
    local program
    program=$(find "$out/root" -type f -perm -u+x -name vpnpick)
    # shellcheck disable=SC2086 # options, one word each
    hardening-check $opts "$program" >"$out/hardening" ||
        fail "hardening-check $opts: $(cat "$out/hardening")"
    cat "$out/hardening"
    local unprotected
    unprotected=$(sed -n 's/^\tunprotected: //p' "$out/hardening" | grep -vxE 'memcpy|memmove|memset' || true)
    [ -z "$unprotected" ] || fail "unprotected fortifiable calls: $unprotected"
    # The probe is linked code, as the program is, so that under link-time
    # optimisation it is the link's own code that is judged: an object then
    # holds the compiler's intermediate form, which nm reads instead. The
    # control-flow notes are the object's all the same, which gcc writes
    # under link-time optimisation too: the linked probe takes the C
    # library's small archive as well, whose code lacks them on i386. Where
    # the object is clang's intermediate form, with no notes, the linked
    # probe's. Each tool's output is read whole: grep -q ending the pipe
    # early would fail the tool with SIGPIPE.
    local calls notes code
    calls=$(nm -D --undefined-only "$probe")
    notes=$(readelf -n "$object" 2>/dev/null) || notes=$(readelf -n "$probe")
    code=$(objdump -d "$probe")
    grep -qw __memcpy_chk <<<"$calls" || fail "fortify is off: the probe calls $(grep -o 'memcpy.*' <<<"$calls")"
    case $arch in
    amd64 | i386)
        grep -q 'x86 feature: IBT, SHSTK' <<<"$notes" ||
            fail "control-flow protection is off: $(grep -i feature <<<"$notes" || echo no property note)"
        # Each page of the big frame touched in turn: gcc ors 0 into it, clang
        # stores 0.
        grep -qE '(or|mov)[bwlq]? +\$0x0,\(%[er]sp\)' <<<"$code" ||
            fail "the probe's big frame has no stack clash probes: $(grep -A12 '<_Z8bigframev>:' <<<"$code")"
        ;;
    arm64)
        grep -q 'AArch64 feature: BTI, PAC' <<<"$notes" ||
            fail "branch protection is off: $(grep -i feature <<<"$notes" || echo no property note)"
        ;;
    esac
}

# The build's flags, less the builder's folder maps: those name the
# builder's own folders, which a copy elsewhere is not in, so the copy takes
# the project's maps of its own folders in their place.
unmapped() { # cxxflags or ldflags
    built "$1" | sed -E 's/(^| )-f(file|debug|macro)-prefix-map=[^ ]*//g'
}

# Builds a copy of the source in folder $1 and its package, as the README
# says, in $1/build/deb, with this build's generator, compiler and flags: a
# distribution's (link-time optimisation, say) are what must hold.
buildcopy() {
    copytree "$source" "$1"
    local as=(-G "$(built generator)" -DCMAKE_BUILD_TYPE="$(built buildtype)"
        -DCMAKE_CXX_COMPILER="$(built compiler)" -DCMAKE_CXX_FLAGS="$(unmapped cxxflags)"
        -DCMAKE_EXE_LINKER_FLAGS="$(unmapped ldflags)")
    (cd "$1" && cmake -S . -B build/deb -DBUILD_TESTING=OFF "${as[@]}" &&
        cmake --build build/deb -j4 "${asbuilt[@]}" &&
        cd build/deb && cpack -G DEB "${packed[@]}") >"$1.log" 2>&1 ||
        { cat "$1.log"; fail "build in $1"; }
}

row_reproducible() {
    debian
    local sums jobs=()
    export SOURCE_DATE_EPOCH=1798000000
    buildcopy "$out/one/vpnpick" &
    jobs+=($!)
    buildcopy "$out/elsewhere/two/src" &
    jobs+=($!)
    waitall "${jobs[@]}" || fail "a build failed"
    sums=$(cd "$out" && sha256sum one/vpnpick/build/deb/*.deb elsewhere/two/src/build/deb/*.deb)
    echo "$sums"
    [ "$(awk '{ print $1 }' <<<"$sums" | sort -u | wc -l)" = 1 ] || fail "the two packages differ"
}

# Debian 13 gives a user's session umask 0002, and others set 077 or 027;
# what a build makes follows the umask unless told otherwise.
row_umask() {
    debian
    local mask folders jobs=()
    for mask in 0002 077 027; do
        (umask "$mask" && buildcopy "$out/umask$mask") &
        jobs+=($!)
    done
    waitall "${jobs[@]}" || fail "a build failed"
    for mask in 0002 077 027; do
        folders=$(dpkg-deb -c "$out"/umask$mask/build/deb/*.deb | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $NF }')
        [ -z "$folders" ] || fail "under umask $mask, folders not 0755: $folders"
        lint "$out"/umask$mask/build/deb/*.deb
    done
}

runrow "$row"
