# Packages: `cpack` in the build folder makes, on Linux, vellumar_VERSION_ARCH.deb of everything
# that `cmake --install` puts in place, under /usr; for Windows, vellumar-VERSION-win64.zip of the
# converter with its README and licence.
set(CPACK_PACKAGE_NAME vellumar)
set(CPACK_PACKAGE_VENDOR "Vellumar")
set(CPACK_PACKAGE_CONTACT "Vellumar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Converts level structure BSP tags to Wavefront OBJ")
set(CPACK_PACKAGE_DESCRIPTION "Vellumar lists the materials of a scenario_structure_bsp tag's \
render geometry and converts that geometry to a Wavefront OBJ file, one group per material. It \
comes as a window, vellumar, and as a command-line converter, vellumar-convert; both write the \
same bytes.")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # The libraries' own packages know which of their versions the programs need: dpkg-shlibdeps
  # asks them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Where Debian looks for a package's licence.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vellumar
          RENAME copyright)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vellumar-${PROJECT_VERSION}-win64)
  # Unpacked, the archive is one folder of that name.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
endif()

include(CPack)
