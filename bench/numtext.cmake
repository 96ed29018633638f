add_executable(numtext_bench numtext_bench.cpp)
target_link_libraries(numtext_bench PRIVATE objexport benchmark::benchmark)
