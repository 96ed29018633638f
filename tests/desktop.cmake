# The desktop integration, the manual pages and the Debian package, checked with Debian's own
# tools.
if(TARGET vellumar_app)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
  find_program(XMLLINT xmllint REQUIRED)
  find_program(UPDATE_MIME_DATABASE update-mime-database REQUIRED)
  add_test(NAME desktop_files
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/desktop_files_test.sh
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar.desktop
      ${PROJECT_SOURCE_DIR}/app/resources/vellumar-mime.xml)
endif()
