# The desktop integration, the manual pages and the Debian package, checked with Debian's own
# tools.
find_program(MAN man REQUIRED)
add_test(NAME manpage_convert
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/manpage_test.sh
    ${PROJECT_BINARY_DIR}/cli/vellumar-convert.1 $<TARGET_FILE:vellumar-convert>)

if(TARGET vellumar_app)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
  find_program(XMLLINT xmllint REQUIRED)
  find_program(UPDATE_MIME_DATABASE update-mime-database REQUIRED)
  add_test(NAME desktop_files
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop_files_test.sh
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar.desktop
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar-mime.xml)
  add_test(NAME manpage_window
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/manpage_test.sh ${PROJECT_BINARY_DIR}/app/vellumar.1)
endif()
