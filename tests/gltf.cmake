# The GLB before the Khronos glTF validator (npm, pinned by tests/gltf/package-lock.json and
# installed by scripts/setup.sh), on the sample, the builder cases and the benchmark tag.
add_executable(gltf_cases ${CMAKE_CURRENT_SOURCE_DIR}/gltf/write_cases.cpp)
target_link_libraries(gltf_cases PRIVATE gltfcases)
add_test(NAME gltf_validator
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gltf/validate.sh $<TARGET_FILE:vellumar-convert>
    $<TARGET_FILE:gltf_cases> $<TARGET_FILE:gen_bigtag>
    ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp)
set_tests_properties(gltf_validator PROPERTIES TIMEOUT 300)
