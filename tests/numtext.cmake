add_executable(numtext_test numtext_test.cpp)
target_link_libraries(numtext_test PRIVATE objexport GTest::gtest_main)
gtest_discover_tests(numtext_test DISCOVERY_TIMEOUT 60)
