# Run by the install after every file is in place: writes VPNPICK_RECORD,
# which the uninstall reads, one "file PATH" or "folder PATH" a line, each
# as it is on disk, DESTDIR included. cmake's own install_manifest.txt would
# not do: it leaves DESTDIR out, and cpack writes its staging install over it.
# cpack's install is no install of this tree's, so it leaves the record be;
# cpack stages in a folder named _CPack_Packages, as DESTDIR or as the prefix
# by generator, and says so in no other way.
if(NOT "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" MATCHES "/_CPack_Packages/")
  set(lines "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND lines "file $ENV{DESTDIR}${file}\n")
  endforeach()
  foreach(folder IN LISTS VPNPICK_MADE)
    string(APPEND lines "folder ${folder}\n")
  endforeach()
  file(WRITE "${VPNPICK_RECORD}" "${lines}")
endif()
