add_library(bigtag STATIC ${CMAKE_CURRENT_LIST_DIR}/bigtag.cpp)
target_include_directories(bigtag PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bigtag PRIVATE testsupport bsp)

add_executable(gen_bigtag ${CMAKE_CURRENT_LIST_DIR}/gen_bigtag.cpp)
target_link_libraries(gen_bigtag PRIVATE bigtag)

add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
target_link_libraries(export_bench PRIVATE bigtag convert benchmark::benchmark)
