# Installs a manual page (SOURCE is PAGE.SECTION.in) with the version filled in, compressed as
# Debian keeps them. TARGET builds it.
function(vellumar_add_manpage target source)
  get_filename_component(name ${source} NAME_WLE)
  string(REGEX MATCH "[1-9]$" section ${name})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${source} ${page} @ONLY)
  # -n keeps the name and time out of the archive, so that the same page gives the same bytes.
  add_custom_command(OUTPUT ${page}.gz COMMAND gzip -9nkf ${page} DEPENDS ${page} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
