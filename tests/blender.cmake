# The Blender add-on in Debian's Blender, headless: from the source folder against importing the
# converter's GLB by hand, and installed from its archive as a user installs it. Blender runs with
# a system-only PATH, since a python3 of another origin ahead on PATH can lead its Python astray.
find_program(BLENDER blender)
set(system_path PATH=/usr/sbin:/usr/bin:/sbin:/bin)
set(blender_run -b --factory-startup --python-exit-code 1 --python)
if(BLENDER)
  set(scripts ${CMAKE_CURRENT_BINARY_DIR}/blender-scripts)
  file(MAKE_DIRECTORY ${scripts}/addons)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/blender/io_scene_vellumar
       ${scripts}/addons/io_scene_vellumar SYMBOLIC)
  add_test(NAME blender_addon
    COMMAND ${CMAKE_COMMAND} -E env ${system_path} BLENDER_USER_SCRIPTS=${scripts}
      ${BLENDER} ${blender_run} ${CMAKE_CURRENT_SOURCE_DIR}/blender/addon_test.py --
      $<TARGET_FILE:vellumar-convert> $<TARGET_FILE:gltf_cases>
      ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp)
  add_test(NAME blender_addon_zip
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/blender/zip_test.sh ${BLENDER} ${VELLUMAR_BLENDER_ZIP}
      $<TARGET_FILE:vellumar-convert> ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp)
  set_tests_properties(blender_addon blender_addon_zip PROPERTIES TIMEOUT 300)
else()
  # scripts/setup.sh installs Blender; only where it cannot be had is the test skipped.
  add_test(NAME blender_addon COMMAND sh -c "echo 'blender is not installed'; exit 77")
  set_tests_properties(blender_addon PROPERTIES SKIP_RETURN_CODE 77)
endif()
