# The core: readers and loader, linked directly, with the memory probe where it can watch mmap.
add_executable(core_test
  ${CMAKE_CURRENT_SOURCE_DIR}/tagread_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bsp_test.cpp)
if(NOT WIN32)
  target_sources(core_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/alloc_probe.cpp)
endif()
target_link_libraries(core_test PRIVATE objexport testsupport GTest::gtest_main)
# Listing a program's tests under wine on a busy machine can take longer than the default 5 s.
gtest_discover_tests(core_test DISCOVERY_TIMEOUT 60)

# The OBJ text and its writing, threads included. Without the memory probe, whose mmap stands in
# the way of ThreadSanitizer's own, so that sanitize.sh can run it under ThreadSanitizer.
add_executable(export_test ${CMAKE_CURRENT_SOURCE_DIR}/objexport_test.cpp)
target_link_libraries(export_test PRIVATE convert testsupport GTest::gtest_main)
gtest_discover_tests(export_test DISCOVERY_TIMEOUT 60)

# What the layer under the core does as each system has it: the safe save's files, links, modes
# and failures, a failed write to a descriptor, the CPUs the process may use, and the guards of
# mapped files against bus errors.
add_executable(platform_test ${CMAKE_CURRENT_SOURCE_DIR}/platform_test.cpp)
target_link_libraries(platform_test PRIVATE convert testsupport GTest::gtest_main)
gtest_discover_tests(platform_test DISCOVERY_TIMEOUT 60)

# The GLB: its structure, its refusals and its safe write, on every system.
add_executable(gltfexport_test ${CMAKE_CURRENT_SOURCE_DIR}/gltfexport_test.cpp)
target_link_libraries(gltfexport_test PRIVATE convert testsupport GTest::gtest_main)
gtest_discover_tests(gltfexport_test DISCOVERY_TIMEOUT 60)

# The converter as a user runs it, and the shipped sample against its generator.
add_executable(cli_test ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp)
target_link_libraries(cli_test PRIVATE convert testsupport GTest::gtest_main)
target_compile_definitions(cli_test PRIVATE
  VELLUMAR_CONVERT="$<TARGET_FILE:vellumar-convert>"
  MAKE_SAMPLE="$<TARGET_FILE:make_sample>"
  SAMPLE_TAG="${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp"
  VELLUMAR_VERSION="${PROJECT_VERSION}")
add_dependencies(cli_test vellumar-convert make_sample)
gtest_discover_tests(cli_test DISCOVERY_TIMEOUT 60)

# A Unix shell's redirection gives a program under wine a handle unlike any that Windows gives.
if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME cli_unix_shell_redirect
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/unix_redirect_test.sh $<TARGET_FILE:vellumar-convert>
      ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# The OBJ text read back by an OBJ reader that is not ours.
if(NOT TARGET tinyobjloader::tinyobjloader)
  return()
endif()
add_executable(objreader_test ${CMAKE_CURRENT_SOURCE_DIR}/objreader_test.cpp)
target_link_libraries(objreader_test PRIVATE convert testsupport tinyobjloader::tinyobjloader
  GTest::gtest_main)
target_compile_definitions(objreader_test PRIVATE
  SAMPLE_TAG="${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp")
gtest_discover_tests(objreader_test)

# The GLB read back by a glTF reader that is not ours, on the builder cases the validator also
# sees (gltf.cmake).
add_library(gltfcases STATIC ${CMAKE_CURRENT_SOURCE_DIR}/gltf/cases.cpp)
target_include_directories(gltfcases PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/gltf)
target_link_libraries(gltfcases PUBLIC testsupport)
if(NOT CMAKE_CROSSCOMPILING)
  find_package(TinyGLTF CONFIG REQUIRED)
  find_package(nlohmann_json CONFIG REQUIRED)
  add_executable(gltfreader_test ${CMAKE_CURRENT_SOURCE_DIR}/gltfreader_test.cpp)
  target_link_libraries(gltfreader_test PRIVATE convert gltfcases
    nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(gltfreader_test PRIVATE
    SAMPLE_TAG="${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp")
  gtest_discover_tests(gltfreader_test)
endif()
