# The window's tests run it under Qt's offscreen platform, so they need no display.
if(TARGET vellumar_app)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  add_executable(app_test app_test.cpp)
  set_target_properties(app_test PROPERTIES AUTOMOC ON)
  target_link_libraries(app_test PRIVATE vellumar_app testsupport Qt6::Test)
  # The window must write what the converter writes, so the test runs the converter itself.
  target_compile_definitions(app_test PRIVATE VELLUMAR_CONVERT="$<TARGET_FILE:vellumar-convert>")
  add_dependencies(app_test vellumar-convert)
  add_test(NAME app_test COMMAND app_test)
  set_tests_properties(app_test PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()
