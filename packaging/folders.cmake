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

# Run by cpack on its staging tree before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# the lintian overrides, which only the package needs, join it there, and the
# folders that cpack made itself follow the umask as well.
if(CPACK_TEMPORARY_INSTALL_DIRECTORY)
  set(overrides "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  file(COPY_FILE "${CPACK_VPNPICK_LINTIAN_OVERRIDES}" "${overrides}/vpnpick")
  file(CHMOD "${overrides}/vpnpick" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${folders})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
