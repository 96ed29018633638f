# Run by cpack after the packages (CPACK_POST_BUILD_SCRIPTS): puts the Blender add-on's archives,
# the plain one and the one holding this build's converter, beside them.
foreach(addon ${CPACK_VELLUMAR_BLENDER_PACKAGES})
  file(COPY ${addon} DESTINATION ${CPACK_PACKAGE_DIRECTORY})
  get_filename_component(name ${addon} NAME)
  message(STATUS "Blender add-on ${CPACK_PACKAGE_DIRECTORY}/${name} copied.")
endforeach()
