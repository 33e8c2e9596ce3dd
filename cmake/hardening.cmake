# The hardening that the program and its tests are built with, as the
# interface target vpnpick_hardening, which a target takes by linking it:
#
#   target_link_libraries(TARGET PRIVATE vpnpick_hardening)
#
# They are the flags that Debian's dpkg-buildflags gives by default, with -z
# now on top of its -z relro, each where this compiler and linker really use
# it for this target: a new architecture builds with what applies there, and
# a flag that the compiler takes only to warn that it ignores it (clang, an
# arm64 flag on x86-64) is left out. The builder's own flags come first:
# where they already settle a thing (a stronger -fstack-protector-all,
# -fcf-protection=none, -z lazy), ours would lower theirs or fight it, so it
# is left to them. VPNPICK_HARDENING then says, in words, what was taken.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

add_library(vpnpick_hardening INTERFACE)

# Position-independent code, as CMake's own property gives it to each kind of
# target: -fPIE and -pie for a program, -fPIC for a library or its objects.
# The property passes to each target that takes this one, directly or
# through another, and to no other: a target that links nothing of ours is
# built as the compiler and the builder's flags have it. The link's -pie
# waits on check_pie_supported, which tells CMake whether the linker takes
# it, for code compiled as ours is.
set_property(TARGET vpnpick_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
block()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported()
endblock()

# The builder's flags: those of every build, and those of this build type.
set(builder_flags "${CMAKE_CXX_FLAGS}")
if(CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  string(APPEND builder_flags " ${CMAKE_CXX_FLAGS_${build_type}}")
endif()
set(builder_link_flags "${CMAKE_EXE_LINKER_FLAGS}")

# Each check's result is kept in the cache under the compiler and the
# builder's flags, so that a change of either checks again.
string(MD5 checked_for "${CMAKE_CXX_COMPILER};${builder_flags};${builder_link_flags}")
string(SUBSTRING "${checked_for}" 0 12 checked_for)

# Whether the compiler and linker take words (a list) without failing or
# warning about any of them by name; a warning about the builder's own flags
# (clang on -ffat-lto-objects) says nothing of ours. The compile or link
# flags to try are set by the caller, as CMAKE_REQUIRED_FLAGS or
# CMAKE_REQUIRED_LINK_OPTIONS.
function(vpnpick_accepted result words)
  # Compiled position-independent, as the targets that take the flags are.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  set(warned "")
  foreach(word IN LISTS words)
    string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" word "${word}")
    list(APPEND warned "warning: [^\n]*${word}")
  endforeach()
  check_cxx_source_compiles("int main() { return 0; }" ${result} FAIL_REGEX ${warned})
endfunction()

set(hardening "")

# Adds the compile flags unless the builder's flags match settled_by, which
# then leave that matter to them.
function(vpnpick_harden flags settled_by)
  if(" ${builder_flags}" MATCHES " (${settled_by})")
    list(APPEND hardening "${flags} (left to the builder's flags)")
  else()
    string(MAKE_C_IDENTIFIER "VPNPICK_CXX ${flags} ${checked_for}" result)
    separate_arguments(words UNIX_COMMAND "${flags}")
    set(CMAKE_REQUIRED_FLAGS "${flags}")
    vpnpick_accepted(${result} "${words}")
    if(NOT ${result})
      return()
    endif()
    list(APPEND hardening ${flags})
    target_compile_options(vpnpick_hardening INTERFACE ${words})
  endif()
  set(hardening "${hardening}" PARENT_SCOPE)
endfunction()

vpnpick_harden(-fstack-protector-strong "-f(no-)?stack-protector")
vpnpick_harden(-fstack-clash-protection "-f(no-)?stack-clash-protection")
vpnpick_harden(-fcf-protection "-f(no-)?cf-protection")
vpnpick_harden(-mbranch-protection=standard "-mbranch-protection=")
vpnpick_harden("-Wformat -Werror=format-security" "-W(no-)?(error=)?format(-security|=[0-9])?( |$)")

# Full RELRO, unless the builder links lazily or without RELRO.
if(" ${builder_link_flags}" MATCHES "[ ,]-?z[ ,]*(norelro|lazy)")
  list(APPEND hardening "-z relro -z now (left to the builder's flags)")
else()
  set(CMAKE_REQUIRED_LINK_OPTIONS LINKER:-z,relro,-z,now)
  vpnpick_accepted(VPNPICK_LD_RELRO_NOW_${checked_for} "relro;-z now;: now")
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(VPNPICK_LD_RELRO_NOW_${checked_for})
    target_link_options(vpnpick_hardening INTERFACE LINKER:-z,relro,-z,now)
    list(APPEND hardening "-z relro -z now")
  endif()
endif()

# Fortify needs the optimiser: without it glibc has nothing to check with, and
# says so. A level that the builder's flags (-D or -Wp,-D) or the compiler
# itself define (Ubuntu's gcc defines 3) is kept as it is: redefining it would
# lower it, or warn. So a header read before each source gives level 2 only
# where no level is defined and the compiler optimises, which only the
# preprocessor of each compile can tell. It is read after the command line,
# so a builder's -U_FORTIFY_SOURCE (or -Wp,-U), which is how a builder turns
# off a compiler's own level, leaves the matter to them: no header then.
if(" ${builder_flags}" MATCHES "[ ,]-U *_FORTIFY_SOURCE( |,|$)")
  list(APPEND hardening "-D_FORTIFY_SOURCE (left to the builder's flags)")
else()
  file(CONFIGURE OUTPUT fortify.h CONTENT [[
#if !defined _FORTIFY_SOURCE && defined __OPTIMIZE__
#define _FORTIFY_SOURCE 2
#endif
]])
  target_compile_options(vpnpick_hardening INTERFACE -include ${CMAKE_CURRENT_BINARY_DIR}/fortify.h)
  list(APPEND hardening "-D_FORTIFY_SOURCE=2 where none is defined")
endif()

# The same source gives the same package wherever it is built: no folder of
# this machine's in the debug information that the build ID is a hash of.
# Under link-time optimisation the link generates the code, and its debug
# information, so the link takes the maps too. A builder who maps folders
# (dpkg's fixfilepath, makepkg's debug sources) keeps theirs alone: ours
# would win over theirs. rpmbuild's debugedit collects the debug sources by
# the absolute folders that the debug information names, and rewrites them
# itself, so no map of ours goes in where rpmbuild builds (it sets
# RPM_BUILD_ROOT for every step); nor where VPNPICK_PREFIX_MAP is OFF.
if(DEFINED ENV{RPM_BUILD_ROOT})
  set(map_default OFF)
else()
  set(map_default ON)
endif()
option(VPNPICK_PREFIX_MAP "Map the source and build folders to . in the debug information" ${map_default})
if(NOT VPNPICK_PREFIX_MAP)
  list(APPEND hardening "no folder maps (VPNPICK_PREFIX_MAP is OFF)")
elseif(" ${builder_flags} ${builder_link_flags}" MATCHES " -f(file|debug|macro)-prefix-map=")
  list(APPEND hardening "folder maps left to the builder's flags")
else()
  set(maps -ffile-prefix-map=${CMAKE_CURRENT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_CURRENT_BINARY_DIR}=.)
  target_compile_options(vpnpick_hardening INTERFACE ${maps})
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION OR " ${CMAKE_CXX_FLAGS} ${builder_link_flags}" MATCHES " -flto")
    target_link_options(vpnpick_hardening INTERFACE ${maps})
  endif()
  list(APPEND hardening "the source and build folders mapped to .")
endif()

list(JOIN hardening ", " VPNPICK_HARDENING)
