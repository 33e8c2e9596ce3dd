# Run by the install, before any file is put in place: makes each missing
# folder on the way to VPNPICK_FOLDERS, under the prefix, 0755. CMake makes
# folders with the installer's umask, its default folder permissions masked
# by it too, and a user's 077 or 027 would leave the manual and the licence
# unreadable to others.
foreach(dir IN LISTS VPNPICK_FOLDERS)
  set(path "$ENV{DESTDIR}")
  string(REPLACE "/" ";" parts "${CMAKE_INSTALL_PREFIX}/${dir}")
  foreach(part IN LISTS parts)
    if(part STREQUAL "")
      continue()
    endif()
    set(path "${path}/${part}")
    if(NOT IS_DIRECTORY "${path}")
      file(MAKE_DIRECTORY "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endforeach()

# Run by cpack on its staging tree before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# the folders that cpack made itself follow the umask as well.
if(CPACK_TEMPORARY_INSTALL_DIRECTORY)
  file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  foreach(path "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${folders})
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
