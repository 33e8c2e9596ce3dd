# The documents that the build makes from templates (the manual, and the
# Debian package's copyright and changelog), the install's record and the
# uninstall that reads it, and for the top-level project the Debian package.
# The top CMakeLists.txt includes it: it takes nothing from that file but
# the project, and its install step goes last wherever it is included.
include_guard(GLOBAL)

cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH vpnpick_source)
set(VPNPICK_CONTACT "vpnpick developers <developers@vpnpick.invalid>"
    CACHE STRING "Maintainer of the Debian package, as: Name <address>")

# The Debian copyright file carries the licence in Debian's form.
file(READ ${vpnpick_source}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(VPNPICK_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" licence "${licence}")
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}") # an empty line is " ."
string(REPLACE "\n" "\n " licence "${licence}")
set(VPNPICK_LICENCE " ${licence}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright @ONLY)

# The manual carries the date of the release on top of NEWS.md, and names
# the program by the project's summary; the Debian changelog is made from
# NEWS.md. That the project's version is NEWS's newest is checked when a
# release is made (./dev dist): a distributor's edits must not stop a build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vpnpick_source}/NEWS.md
                                                               ${CMAKE_CURRENT_LIST_DIR}/description)
file(STRINGS ${vpnpick_source}/NEWS.md latest REGEX "^## " LIMIT_COUNT 1)
string(REGEX MATCH "^## [^ ]+ \\(([0-9-]+)\\)" _ "${latest}")
set(VPNPICK_DATE "${CMAKE_MATCH_1}")
if(NOT VPNPICK_DATE)
  message(FATAL_ERROR "NEWS.md's first entry has no date, which the manual takes: ${latest}")
endif()
string(SUBSTRING "${PROJECT_DESCRIPTION}" 0 1 first)
string(SUBSTRING "${PROJECT_DESCRIPTION}" 1 -1 rest)
string(TOLOWER "${first}" first)
set(VPNPICK_WHATIS "${first}${rest}")
configure_file(${vpnpick_source}/vpnpick.1.in vpnpick.1 @ONLY)
include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
vpnpick_debian_changelog(${vpnpick_source}/NEWS.md ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian "${VPNPICK_CONTACT}")
# Compressed as Debian wants them: gzip -9, with no name or time stamp.
foreach(doc vpnpick.1 changelog.Debian)
  add_custom_command(OUTPUT ${doc}.gz COMMAND gzip -9n --force --keep ${doc} DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${doc})
endforeach()
add_custom_target(vpnpick_docs ALL DEPENDS vpnpick.1.gz changelog.Debian.gz)

# The uninstall reads what the install did, which its last step writes: that
# step is put after every other of this folder's install, wherever this file
# is included.
set(VPNPICK_RECORD ${CMAKE_CURRENT_BINARY_DIR}/install_record.txt)
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in uninstall.cmake @ONLY)
function(vpnpick_install_record)
  install(CODE "set(VPNPICK_RECORD [[${VPNPICK_RECORD}]])")
  install(SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/record.cmake)
endfunction()
cmake_language(DEFER CALL vpnpick_install_record)

# The Debian package is the top-level project's: a parent that takes vpnpick
# in with add_subdirectory has its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# What the Debian package holds besides the install: its copyright file,
# changelog and lintian overrides, which the staging step adds; it also
# makes cpack's own folders 0755, as the install makes its own.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/folders.cmake)
set(CPACK_VPNPICK_LINTIAN_OVERRIDES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides)
set(CPACK_VPNPICK_DEBIAN_DOCS ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
set(CPACK_PACKAGE_NAME vpnpick)
set(CPACK_PACKAGE_CONTACT "${VPNPICK_CONTACT}")
# The long description, its paragraphs parted as Debian's control file
# parts them.
file(READ ${CMAKE_CURRENT_LIST_DIR}/description description)
string(STRIP "${description}" description)
string(REPLACE "\n\n" "\n.\n" CPACK_PACKAGE_DESCRIPTION "${description}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What the program runs, as tests/packages lists it.
file(STRINGS ${vpnpick_source}/tests/packages runtime REGEX "^[^#]* runtime( |$)")
list(TRANSFORM runtime REPLACE " .*" "")
list(JOIN runtime ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vpnpick_source}/tests/packages)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB) # make package
# CPack takes the install's components and folder permissions as the folder
# has them when CPack is included: so, once the folder's list file is done.
cmake_language(DEFER CALL include CPack)
# The release tarball is ./dev dist's, made from the commit: package_source
# would pack whatever lies in the source folder, builds included.
cmake_language(DEFER CALL file REMOVE ${CMAKE_CURRENT_BINARY_DIR}/CPackSourceConfig.cmake)
