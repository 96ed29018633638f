# Replaces the global allocation functions and mmap to watch and fail allocations, so it stays a
# program of its own.
add_executable(robustness_test robustness_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/alloc_probe.cpp)
target_link_libraries(robustness_test
                      PRIVATE convert testsupport tinyobjloader::tinyobjloader
                              GTest::gtest_main)
target_compile_definitions(robustness_test PRIVATE
                           VELLUMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           VELLUMAR_CONVERT="$<TARGET_FILE:vellumar-convert>")
add_dependencies(robustness_test vellumar-convert)
gtest_discover_tests(robustness_test PROPERTIES TIMEOUT 120)
