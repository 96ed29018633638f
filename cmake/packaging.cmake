# Packages: `cpack` in the build folder makes, on Linux, vellumar_VERSION_ARCH.deb of everything
# that `cmake --install` puts in place, under /usr; for Windows, vellumar-VERSION-win64.zip of the
# two programs with the README, the pages it links to and the licence, and the installer
# vellumar-VERSION-win64.msi of the same files (cmake/msi.cmake).
set(CPACK_PACKAGE_NAME vellumar)
set(CPACK_PACKAGE_VENDOR "Vellumar")
set(CPACK_PACKAGE_CONTACT "Vellumar developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Converts level structure BSP tags to Wavefront OBJ and glTF")
set(CPACK_PACKAGE_DESCRIPTION "Vellumar lists the materials of a scenario_structure_bsp tag's \
render geometry and converts that geometry to a Wavefront OBJ file, one group per material, or \
to a binary glTF 2.0 file. It comes as a window, vellumar, and as a command-line converter, \
vellumar-convert; both write the same bytes.")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  # The libraries' own packages know which of their versions the programs need: dpkg-shlibdeps
  # asks them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Blender add-on builds its levels with numpy, which Debian's Blender does not bring.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-numpy)
  # Blender leaves byte code beside the add-on once it has loaded it as root; it goes with it.
  configure_file(${PROJECT_SOURCE_DIR}/blender/prerm ${CMAKE_BINARY_DIR}/debian/prerm COPYONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/prerm)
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
  # The pages the README links to come with it, so that every link opens in the package too; the
  # installer lists them file by file (VELLUMAR_DOCS in the descriptor).
  file(GLOB docs RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*)
  list(TRANSFORM docs PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE doc_paths)
  install(FILES ${doc_paths} DESTINATION docs)
  set(VELLUMAR_DOCS "")
  foreach(doc ${docs})
    string(MAKE_C_IDENTIFIER ${doc} id)
    get_filename_component(name ${doc} NAME)
    string(APPEND VELLUMAR_DOCS "\n              <File Id=\"${id}\" Name=\"${name}\" Source=\"${doc}\"/>")
  endforeach()
  # Never changes: a newer package finds the installed one by it and replaces it.
  set(VELLUMAR_UPGRADE_CODE "{5E9AF4FA-CE53-4DAE-A533-EA0EC3C36401}")
  set(CPACK_VELLUMAR_UPGRADE_CODE ${VELLUMAR_UPGRADE_CODE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vellumar.wxs.in ${CMAKE_BINARY_DIR}/vellumar.wxs @ONLY)
  set(CPACK_VELLUMAR_WXS ${CMAKE_BINARY_DIR}/vellumar.wxs)
  set(CPACK_VELLUMAR_ICON ${PROJECT_SOURCE_DIR}/app/resources/vellumar.ico)
  set(CPACK_VELLUMAR_BUILD_DIR ${CMAKE_BINARY_DIR})
  set(CPACK_VELLUMAR_CMAKE ${CMAKE_COMMAND})
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/msi.cmake)
endif()

# The Blender add-on's archives (blender/) go beside the packages.
list(APPEND CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/blender/package.cmake)
set(CPACK_VELLUMAR_BLENDER_PACKAGES ${VELLUMAR_BLENDER_PACKAGES})

include(CPack)
