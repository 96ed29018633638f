# The Windows checks beyond the test programs, each a test of its own named windows.*: the
# programs' resources, the converter against the Linux build, the packages, the window driven by
# the keyboard and the installer, under wine (scripts in tests/windows/). What they need comes as
# fixtures, so that `ctest -R NAME` runs one alone:
#   windows.prefix    the prefix the test programs and the converter checks run in
#   windows.tags.*    the tags the two converters are compared on
#   windows.packages  the ZIP, the MSI and the add-on's archives, made by cpack
#   windows.display   an Xvfb display with a prefix of its own for the windows, which the tests on
#                     it take in turn (RESOURCE_LOCK windows_display)
set(VELLUMAR_LINUX_BUILD ${PROJECT_SOURCE_DIR}/build CACHE PATH
    "The Linux build whose converter and tag generator the Windows checks compare with")
set(checks ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set(environment
    VELLUMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR} VELLUMAR_WINDOWS_BUILD=${PROJECT_BINARY_DIR}
    VELLUMAR_LINUX_BUILD=${VELLUMAR_LINUX_BUILD} VELLUMAR_WINE=${VELLUMAR_WINE}
    WINEPREFIX=${VELLUMAR_WINE_PREFIX})

# windows_check(NAME SCRIPT ARG... [FIXTURES NAME...]): the test NAME runs the script of
# tests/windows/ with the arguments, needing the fixtures named.
function(windows_check name script)
  cmake_parse_arguments(PARSE_ARGV 2 check "" "" "FIXTURES")
  add_test(NAME ${name} COMMAND bash ${checks}/${script} ${check_UNPARSED_ARGUMENTS})
  # Longer than any wait inside a check, so that a check that waits too long says for what.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
  if(check_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${check_FIXTURES}")
  endif()
endfunction()

windows_check(windows.prefix wine.sh ${VELLUMAR_WINE} ${VELLUMAR_WINE_PREFIX} cmd /c ver)
windows_check(windows.prefix.end fixtures.sh prefix-end)
set_tests_properties(windows.prefix PROPERTIES FIXTURES_SETUP windows.prefix)
set_tests_properties(windows.prefix.end PROPERTIES FIXTURES_CLEANUP windows.prefix)

# ---- The programs as Explorer and the loader see them.
set(icon_sizes 16 24 32 48 256)
string(JOIN " " icon_size_words ${icon_sizes})
windows_check(windows.icon resources.sh icon ${PROJECT_SOURCE_DIR}/app/resources/vellumar.ico
              ${icon_sizes})
windows_check(windows.background resources.sh picture
              ${PROJECT_SOURCE_DIR}/app/resources/background.bmp
              ${PROJECT_SOURCE_DIR}/app/resources/background.png)
# Only DLLs that ship with Windows.
windows_check(windows.imports.vellumar-convert resources.sh imports
              $<TARGET_FILE:vellumar-convert> kernel32.dll msvcrt.dll shell32.dll)
windows_check(windows.imports.vellumar resources.sh imports $<TARGET_FILE:vellumar>
              comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll shell32.dll user32.dll
              uxtheme.dll)
# What the manifest asks of the loader; the window's DPI awareness is held to its layout by the
# window checks at three DPIs.
set(manifest requestedExecutionLevel/@level=asInvoker longPathAware=true activeCodePage=UTF-8)
windows_check(windows.resources.vellumar-convert resources.sh program
              $<TARGET_FILE:vellumar-convert> "Vellumar converter" ${PROJECT_VERSION}
              "${VELLUMAR_COPYRIGHT}" "${VELLUMAR_COMMENTS}" "${icon_size_words}" ${manifest}
              FIXTURES windows.prefix)
windows_check(windows.resources.vellumar resources.sh program $<TARGET_FILE:vellumar> Vellumar
              ${PROJECT_VERSION} "${VELLUMAR_COPYRIGHT}" "${VELLUMAR_COMMENTS}" "${icon_size_words}"
              ${manifest} dpiAwareness=PerMonitorV2 dpiAware=true FIXTURES windows.prefix)

# ---- The converter against the Linux build: every folder of tags with every set of options,
# every byte, message and exit status compared.
foreach(tags sample big damaged)
  windows_check(windows.tags.${tags} compare.sh tags ${tags})
  set_tests_properties(windows.tags.${tags} PROPERTIES FIXTURES_SETUP windows.tags.${tags})
endforeach()
set(options_obj "")
set(options_obj-no-normals --no-normals)
set(options_obj-no-texcoords --no-texcoords)
set(options_obj-bare --no-normals --no-texcoords)
set(options_obj-mtl --mtl)
set(options_obj-stdout -o -)
set(options_glb --glb)
set(options_glb-no-normals --glb --no-normals)
set(options_glb-no-texcoords --glb --no-texcoords)
set(options_glb-bare --glb --no-normals --no-texcoords)
set(options_glb-stdout --glb -o -)
# The .gltf and its .bin, the uri escaped from the same name.
set(options_gltf -o "my level #1 100%.gltf")
set(options_list --list)
set(options_of_sample obj obj-no-normals obj-no-texcoords obj-bare obj-mtl obj-stdout glb
                      glb-no-normals glb-no-texcoords glb-bare glb-stdout gltf list)
set(options_of_big ${options_of_sample})
# Some 2,000 tags that mostly fail early, one run of them taking about as long as all the runs of
# the other two folders: the options that change how far a damaged tag is read.
set(options_of_damaged obj obj-no-normals obj-no-texcoords obj-bare glb list)
foreach(tags sample big damaged)
  foreach(options ${options_of_${tags}})
    windows_check(windows.compare.${tags}.${options} compare.sh run ${tags}.${options} ${tags}
                  ${options_${options}} FIXTURES windows.prefix windows.tags.${tags})
  endforeach()
endforeach()

# ---- The release archive and the installer's tables.
windows_check(windows.packages package.sh make ${PROJECT_VERSION})
set_tests_properties(windows.packages PROPERTIES FIXTURES_SETUP windows.packages)
foreach(check zip addon msi-actions)
  windows_check(windows.${check} package.sh ${check} ${PROJECT_VERSION}
                FIXTURES windows.packages)
endforeach()
windows_check(windows.msi-texts package.sh msi-texts ${PROJECT_VERSION} "${VELLUMAR_COMMENTS}"
              "${VELLUMAR_SHORTCUT_DESCRIPTION}" FIXTURES windows.packages)

# ---- The window on a display of its own, one check at a time.
windows_check(windows.display fixtures.sh display-start FIXTURES windows.prefix)
windows_check(windows.display.end fixtures.sh display-stop)
set_tests_properties(windows.display PROPERTIES FIXTURES_SETUP windows.display)
set_tests_properties(windows.display.end PROPERTIES FIXTURES_CLEANUP windows.display)
# One after the other they take longest, mostly waiting for wine's windows: ctest starts them, and
# what they need, before everything else (the highest COST first).
set_tests_properties(windows.prefix windows.display PROPERTIES COST 1000)
function(window_check name script)
  windows_check(${name} ${script} ${ARGN} FIXTURES windows.display)
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK windows_display COST 1000)
endfunction()

# Each tick combination, unticked by Space, saved under a name without ".obj" (appended), with it
# in capitals (kept) and a name beyond ASCII.
window_check(windows.window.ticks.11 window.sh ticks 1 1 mesh-11 mesh-11.obj)
window_check(windows.window.ticks.10 window.sh ticks 1 0 MESH-10.OBJ MESH-10.OBJ)
window_check(windows.window.ticks.01 window.sh ticks 0 1 Möbel-01 Möbel-01.obj)
window_check(windows.window.ticks.00 window.sh ticks 0 0 mesh-00.obj mesh-00.obj)
foreach(check damaged glb cancelled-open command-line drop)
  window_check(windows.window.${check} window.sh ${check})
endforeach()
# The client area's size is the layout's, which both windows are built from.
file(STRINGS ${PROJECT_SOURCE_DIR}/frontend/layout.h client REGEX "kClient(Width|Height) = [0-9]+;")
string(REGEX MATCH "kClientWidth = ([0-9]+)" width "${client}")
set(client_width ${CMAKE_MATCH_1})
string(REGEX MATCH "kClientHeight = ([0-9]+)" height "${client}")
set(client_height ${CMAKE_MATCH_1})
if(NOT client_width OR NOT client_height)
  message(FATAL_ERROR "frontend/layout.h no longer says kClientWidth = N; and kClientHeight = N;")
endif()
foreach(dpi 96 144 192)
  window_check(windows.window.dpi.${dpi} window.sh dpi ${dpi} ${client_width} ${client_height})
endforeach()
window_check(windows.installer installer.sh ${PROJECT_VERSION} "${VELLUMAR_COMMENTS}")
set_tests_properties(windows.installer PROPERTIES FIXTURES_REQUIRED "windows.display;windows.packages")
