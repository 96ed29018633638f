# Packs the add-on's package folder into OUTPUT: the FILES of SOURCE_DIR, and for a platform
# package the converter CONVERTER in bin/ and PLATFORM named in the manifest. The entries go in
# a fixed order, and with SOURCE_DATE_EPOCH set they carry its time, so that two builds of the
# same commit make the same archive.
# Run in a folder of its own, where the package folder is laid out:
#   cmake -DSOURCE_DIR=... -DFILES=a;b -DOUTPUT=... [-DCONVERTER=... -DPLATFORM=... -DSTRIP=...]
#         -P zip.cmake
set(folder io_scene_vellumar)
file(REMOVE_RECURSE ${folder})
file(MAKE_DIRECTORY ${folder})
set(entries "")
foreach(f ${FILES})
  file(COPY ${SOURCE_DIR}/${f} DESTINATION ${folder})
  list(APPEND entries ${folder}/${f})
endforeach()
if(PLATFORM)
  # Among the top-level keys, ahead of the first table.
  file(READ ${folder}/blender_manifest.toml manifest)
  string(REPLACE "\n[permissions]" "platforms = [\"${PLATFORM}\"]\n\n[permissions]" manifest
         "${manifest}")
  file(WRITE ${folder}/blender_manifest.toml "${manifest}")
  get_filename_component(exe ${CONVERTER} NAME)
  file(COPY ${CONVERTER} DESTINATION ${folder}/bin)
  if(STRIP)
    execute_process(COMMAND ${STRIP} ${folder}/bin/${exe} COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND entries ${folder}/bin/${exe})
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  # string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.
  string(TIMESTAMP mtime "%Y-%m-%d %H:%M:%S UTC" UTC)
  file(ARCHIVE_CREATE OUTPUT ${OUTPUT} PATHS ${entries} FORMAT zip MTIME "${mtime}")
else()
  file(ARCHIVE_CREATE OUTPUT ${OUTPUT} PATHS ${entries} FORMAT zip)
endif()
