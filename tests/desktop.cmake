# The desktop integration, the manual pages and the Debian package, checked with Debian's own
# tools. Each tool the scripts call is required here, so that a missing one stops the configure
# with its name instead of failing a test obscurely.
find_program(MAN man REQUIRED)
add_test(NAME manpage_convert
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/manpage_test.sh
    ${PROJECT_BINARY_DIR}/cli/vellumar-convert.1 $<TARGET_FILE:vellumar-convert>)

if(TARGET vellumar_app)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
  find_program(XMLLINT xmllint REQUIRED)
  find_program(UPDATE_MIME_DATABASE update-mime-database REQUIRED)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
  add_test(NAME desktop_files
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop_files_test.sh
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar.desktop
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar-mime.xml)
  add_test(NAME manpage_window
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/manpage_test.sh ${PROJECT_BINARY_DIR}/app/vellumar.1)

  # Made once for the tests that look into it.
  set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
  set(package_test bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh)
  add_test(NAME package_make COMMAND ${package_test} make ${PROJECT_BINARY_DIR} ${package_dir})
  add_test(NAME package_contents COMMAND ${package_test} contents ${package_dir} ${PROJECT_VERSION})
  add_test(NAME package_converter
    COMMAND ${package_test} converter ${package_dir} ${PROJECT_VERSION}
      ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp $<TARGET_FILE:vellumar-convert>)
  set_tests_properties(package_make PROPERTIES FIXTURES_SETUP deb)
  add_test(NAME package_purge COMMAND ${package_test} purge ${package_dir} ${PROJECT_VERSION})
  set_tests_properties(package_contents package_converter package_purge PROPERTIES
                       FIXTURES_REQUIRED deb)
endif()
