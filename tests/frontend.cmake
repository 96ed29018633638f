# The steps both windows share, on every system the programs are built for.
add_executable(frontend_test ${CMAKE_CURRENT_SOURCE_DIR}/frontend_test.cpp)
target_link_libraries(frontend_test PRIVATE frontend testsupport GTest::gtest_main)
# Under wine a first start can take longer than the default 5 s.
gtest_discover_tests(frontend_test DISCOVERY_TIMEOUT 60)
