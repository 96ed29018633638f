# The web build's tests, run under node: the core's conversion tests built for WebAssembly
# (GoogleTest built with Emscripten, which scripts/web.sh gives as -DGTest_DIR=...), and the
# JavaScript module and the page against the native converter (web/tests, driven by
# scripts/web-test.sh).
find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

# Memory grows as the big cases need it; running out is the core's error 7, not an abort, and
# the test program's exit status is node's.
set(web_test_links -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB -sABORTING_MALLOC=0 -sEXIT_RUNTIME=1
)

# Left out here: the cases that ask for several threads, which this build has not (std::thread
# throws in it), and those of file permissions, links and limits, which node's in-memory file
# system does not have (platform_test.cpp holds most of them and is not built here).
string(JOIN ":" web_left_out *Threads* *ChunksThatFillTheirSlotsStayApart*
  *WritesTheBytesOfBuildGlbAtTheirOffsetsOrNothing*
  *TheMaterialsAddALibraryLineAndAUsemtlLineBehindEachGroupLine* WriteObjFileTest.*)

foreach(name core export gltfexport numtext)
  # The loader's tests watch memory through Linux's mmap (alloc_probe.cpp), which wasm has not.
  set(sources_core tagread_test.cpp)
  set(sources_export objexport_test.cpp)
  set(sources_gltfexport gltfexport_test.cpp)
  set(sources_numtext numtext_test.cpp)
  list(TRANSFORM sources_${name} PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_executable(web_${name}_test ${sources_${name}})
  target_link_libraries(web_${name}_test PRIVATE convert testsupport GTest::gtest_main)
  target_link_options(web_${name}_test PRIVATE ${web_test_links})
  gtest_discover_tests(web_${name}_test TEST_PREFIX web. TEST_FILTER -${web_left_out}
    DISCOVERY_TIMEOUT 60)
endforeach()
