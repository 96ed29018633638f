# Run by cpack after the Windows packages (CPACK_POST_BUILD_SCRIPTS): puts the Blender add-on's
# archive beside them.
file(COPY ${CPACK_VELLUMAR_BLENDER_ZIP} DESTINATION ${CPACK_PACKAGE_DIRECTORY})
get_filename_component(addon ${CPACK_VELLUMAR_BLENDER_ZIP} NAME)
message(STATUS "Blender add-on ${CPACK_PACKAGE_DIRECTORY}/${addon} copied.")
