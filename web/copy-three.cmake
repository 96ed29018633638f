# Copies one file of three.js from FROM to TO, its imports of 'three' pointed at MODULE.
file(READ ${FROM} text)
get_filename_component(folder ${TO} DIRECTORY)
file(RELATIVE_PATH module ${folder} ${MODULE})
if(NOT module MATCHES "^\\.")
  set(module "./${module}")
endif()
string(REPLACE "from 'three';" "from '${module}';" text "${text}")
file(WRITE ${TO} "${text}")
