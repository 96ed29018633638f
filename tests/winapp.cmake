# The Windows window's own texts and names, under wine.
add_executable(winapp_test ${CMAKE_CURRENT_SOURCE_DIR}/winapp_test.cpp)
target_link_libraries(winapp_test PRIVATE vellumar_winapp GTest::gtest_main)
# A first start of wine can take longer than the default 5 s.
gtest_discover_tests(winapp_test DISCOVERY_TIMEOUT 60)

# Asks the running window for its list and drops files on it, for the window checks
# (windows.cmake).
add_executable(window_probe ${CMAKE_CURRENT_SOURCE_DIR}/window_probe.cpp)
target_compile_definitions(window_probe PRIVATE UNICODE _UNICODE)
target_link_options(window_probe PRIVATE -municode)

# Reads a program's version strings as Windows does, for the resource checks (windows.cmake).
add_executable(version_probe ${CMAKE_CURRENT_SOURCE_DIR}/version_probe.cpp)
target_compile_definitions(version_probe PRIVATE UNICODE _UNICODE)
target_link_options(version_probe PRIVATE -municode)
target_link_libraries(version_probe PRIVATE version)

# The window's controls against the layout. A window needs a display, so the window checks run it
# on theirs at three DPIs (windows.window.dpi.*, windows.cmake) rather than as tests of its own.
add_executable(winapp_layout_test ${CMAKE_CURRENT_SOURCE_DIR}/winapp_layout_test.cpp)
target_link_libraries(winapp_layout_test PRIVATE vellumar_winapp GTest::gtest_main)
