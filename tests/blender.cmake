# The Blender add-on in Debian's Blender 3.4, headless: from the source folder against Blender's
# glTF importer on the converter's GLB, and installed from its archive as a user installs it; and
# in Debian 13's Blender 4.3, inside a trixie root made once per machine (blender4_root): from the
# source folder, its packages validated, and the Linux package installed as an extension. Blender
# runs with a system-only PATH, since a python3 of another origin ahead on PATH can lead its
# Python astray, and each test with a TMPDIR of its own and a deadline.
find_program(BLENDER blender)
set(system_path PATH=/usr/sbin:/usr/bin:/sbin:/bin)
set(blender_run -b --factory-startup --python-exit-code 1 --python)
set(private_tmp bash ${CMAKE_CURRENT_SOURCE_DIR}/blender/private_tmp.sh 840)
if(BLENDER)
  set(scripts ${CMAKE_CURRENT_BINARY_DIR}/blender-scripts)
  file(MAKE_DIRECTORY ${scripts}/addons)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/blender/io_scene_vellumar
       ${scripts}/addons/io_scene_vellumar SYMBOLIC)
  add_test(NAME blender_addon
    COMMAND ${private_tmp} ${CMAKE_COMMAND} -E env ${system_path} BLENDER_USER_SCRIPTS=${scripts}
      ${BLENDER} ${blender_run} ${CMAKE_CURRENT_SOURCE_DIR}/blender/addon_test.py --
      io_scene_vellumar $<TARGET_FILE:vellumar-convert> $<TARGET_FILE:gltf_cases>
      ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp)
  add_test(NAME blender_addon_zip
    COMMAND ${private_tmp} bash ${CMAKE_CURRENT_SOURCE_DIR}/blender/zip_test.sh ${BLENDER}
      ${VELLUMAR_BLENDER_ZIP} ${VELLUMAR_BLENDER_PLATFORM_ZIP} $<TARGET_FILE:vellumar-convert>
      ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp)
  set_tests_properties(blender_addon blender_addon_zip PROPERTIES TIMEOUT 900)
else()
  # scripts/setup.sh installs Blender; only where it cannot be had is the test skipped.
  add_test(NAME blender_addon COMMAND sh -c "echo 'blender is not installed'; exit 77")
  set_tests_properties(blender_addon PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Making the root takes about a minute and 1.4 GB under /var/cache/vellumar; later runs, from any
# clone, find it there. Skipped (77) where it cannot be made: not root, or no debootstrap.
add_test(NAME blender4_root COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/blender4-root.sh)
set_tests_properties(blender4_root PROPERTIES TIMEOUT 1800 SKIP_RETURN_CODE 77
                     FIXTURES_SETUP blender4)
if(VELLUMAR_BLENDER_PLATFORM STREQUAL "linux-x64")
  foreach(step source validate extension)
    add_test(NAME blender4_${step}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/blender/blender4.sh ${PROJECT_SOURCE_DIR}
        ${PROJECT_BINARY_DIR} ${step})
    set_tests_properties(blender4_${step} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77
                         FIXTURES_REQUIRED blender4)
  endforeach()
endif()

# A Blender that fails leaves its session folder in TMPDIR (3.4 does); under private_tmp.sh it
# goes with the test's own.
if(BLENDER)
  add_test(NAME blender_failure_leaves_no_temporaries
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/blender/temporaries_test.sh ${BLENDER})
  set_tests_properties(blender_failure_leaves_no_temporaries PROPERTIES TIMEOUT 120)
endif()
