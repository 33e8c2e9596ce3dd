# Run by the install, before any file is put in place: makes each missing
# folder on the way to VPNPICK_FOLDERS, 0755, and keeps in VPNPICK_MADE those
# it made, for the uninstall to remove. A relative folder is under the
# prefix; an absolute one, as Fedora's and Nix's builds give, is taken as it
# is. CMake makes folders with the installer's umask, its default folder
# permissions masked by it too, and a user's 077 or 027 would leave the
# manual and the licence unreadable to others.
set(VPNPICK_MADE "")
foreach(dir IN LISTS VPNPICK_FOLDERS)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(path "$ENV{DESTDIR}")
  string(REPLACE "/" ";" parts "${dir}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    set(path "${path}/${part}")
    if(NOT IS_DIRECTORY "${path}")
      file(MAKE_DIRECTORY "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
      list(APPEND VPNPICK_MADE "${path}")
    endif()
  endforeach()
endforeach()

# Run by cpack on its staging tree before it packs it (CPACK_PRE_BUILD_SCRIPTS),
# which makes it Debian's: the copyright file, which carries the licence in
# Debian's form, in place of the LICENSE, the Debian changelog and the
# lintian overrides, which only the package needs, join it there; and the
# folders that cpack made itself follow the umask as well.
if(CPACK_TEMPORARY_INSTALL_DIRECTORY)
  set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(REMOVE "${usr}/share/doc/vpnpick/LICENSE")
  file(MAKE_DIRECTORY "${usr}/share/doc/vpnpick")
  foreach(file IN LISTS CPACK_VPNPICK_DEBIAN_DOCS)
    get_filename_component(name "${file}" NAME)
    file(COPY_FILE "${file}" "${usr}/share/doc/vpnpick/${name}")
  endforeach()
  # Debian compresses documents of more than 4 kB, as dh_compress does: no
  # name or time in the archive, so that the package is the same again.
  file(GLOB documents "${usr}/share/doc/vpnpick/*.md")
  foreach(document IN LISTS documents)
    file(SIZE "${document}" size)
    if(size GREATER 4096)
      execute_process(COMMAND gzip -9n "${document}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  set(overrides "${usr}/share/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  file(COPY_FILE "${CPACK_VPNPICK_LINTIAN_OVERRIDES}" "${overrides}/vpnpick")
  file(GLOB files "${usr}/share/doc/vpnpick/*" "${overrides}/vpnpick")
  file(CHMOD ${files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${folders})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
