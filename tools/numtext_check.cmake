find_package(Threads REQUIRED)
add_executable(numtext_check numtext_check.cpp)
target_link_libraries(numtext_check PRIVATE objexport compat Threads::Threads)
