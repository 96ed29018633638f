add_executable(make_sample ${CMAKE_CURRENT_SOURCE_DIR}/make_sample.cpp)
target_link_libraries(make_sample PRIVATE testsupport)

# Rewrites the shipped sample after a change to the generator or the tag builder:
# ninja regenerate_sample
add_custom_target(regenerate_sample
  COMMAND make_sample ${PROJECT_SOURCE_DIR}/samples/sample.scenario_structure_bsp
  COMMENT "Writing samples/sample.scenario_structure_bsp"
  VERBATIM)
