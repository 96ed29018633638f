# Run by cpack after the ZIP (CPACK_POST_BUILD_SCRIPTS): builds the Windows installer beside it,
# vellumar-VERSION-win64.msi, from the same installed files. What wixl cannot say is put into the
# built package with msibuild:
#  - the PATH entry: wixl has no Environment element, so the table is added, with the standard
#    actions that write it on install and take it out again on uninstall;
#  - the installed-programs entry's folder and its About and Help links, the README installed
#    there: wixl places property actions after the end of the install, where they set nothing;
#  - an upgrade of the same version: wixl ignores AllowSameVersionUpgrades, and a rebuilt package
#    with other files has a product code of its own, so without it the rebuilt package would
#    install beside the one there.
# Built twice from the same sources, with SOURCE_DATE_EPOCH set (scripts/release.sh), it is the
# same file: the codes come from the files it holds, and the times from SOURCE_DATE_EPOCH.
set(msi ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
set(stage ${CPACK_VELLUMAR_BUILD_DIR}/msi)

function(run)
  execute_process(COMMAND ${clock} ${ARGN} WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed
                  OUTPUT_QUIET)
  if(failed)
    file(REMOVE ${msi})
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "Making the installer: ${command} failed (${failed})")
  endif()
endfunction()

foreach(tool wixl msibuild)
  find_program(${tool}_program ${tool})
  if(NOT ${tool}_program)
    message(FATAL_ERROR "The installer needs ${tool} (Debian: apt-get install wixl msitools)")
  endif()
endforeach()

# wixl takes only paths relative to the descriptor, so everything is gathered in one folder.
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
run(${CPACK_VELLUMAR_CMAKE} --install ${CPACK_VELLUMAR_BUILD_DIR} --prefix ${stage} --strip)
file(COPY ${CPACK_VELLUMAR_WXS} ${CPACK_VELLUMAR_ICON} DESTINATION ${stage})

# One row: PATH of the system (*), set on install (=) and taken out on uninstall (-), the
# program folder appended ([~]; before it) to what is there.
file(WRITE ${stage}/Environment.idt
     "Environment\tName\tValue\tComponent_\n"
     "s72\tl255\tL255\ts72\n"
     "Environment\tEnvironment\n"
     "Path\t=-*PATH\t[~];[INSTALLDIR]\tConverter\n")

# The upgrade, taken over from the package wixl wrote with the maximum now included: migrate
# features (1), include the maximum (512); versions after this one are refused (2, detect only).
file(WRITE ${stage}/Upgrade.idt
     "UpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\tRemove\tActionProperty\n"
     "s38\tS20\tS20\tS255\ti4\tS255\ts72\n"
     "Upgrade\tUpgradeCode\tVersionMin\tVersionMax\tLanguage\tAttributes\n"
     "${CPACK_VELLUMAR_UPGRADE_CODE}\t\t${CPACK_PACKAGE_VERSION}\t\t513\t\tWIX_UPGRADE_DETECTED\n"
     "${CPACK_VELLUMAR_UPGRADE_CODE}\t${CPACK_PACKAGE_VERSION}\t\t\t2\t\tWIX_DOWNGRADE_DETECTED\n")

# Set as soon as the costing has fixed the folder (type 51: a property from a formatted text),
# long before RegisterProduct writes the entry.
file(WRITE ${stage}/CustomAction.idt
     "Action\tType\tSource\tTarget\n"
     "s72\ti2\tS72\tS255\n"
     "CustomAction\tAction\n"
     "SetInstallLocation\t51\tARPINSTALLLOCATION\t[INSTALLDIR]\n"
     "SetHelpLink\t51\tARPHELPLINK\t[INSTALLDIR]README.md\n"
     "SetAboutLink\t51\tARPURLINFOABOUT\t[INSTALLDIR]README.md\n")

# The product and package codes name what the package holds: every file in it, the descriptor
# and the tables added to it. Windows tells packages apart by them, so any other file gives other
# codes, and the same files give the same package.
file(GLOB_RECURSE staged RELATIVE ${stage} ${stage}/*)
set(contents "")
foreach(file ${staged})
  file(SHA256 ${stage}/${file} hash)
  string(APPEND contents "${hash} ${file}\n")
endforeach()
string(REGEX REPLACE "[{}]" "" namespace ${CPACK_VELLUMAR_UPGRADE_CODE})
foreach(code product package)
  string(UUID ${code}_code NAMESPACE ${namespace} NAME "${code}\n${contents}" TYPE SHA1 UPPER)
endforeach()

# The cabinet keeps each file's time, and wixl and msibuild write the clock's time into the
# package's summary (created, last saved): for a release all of them are SOURCE_DATE_EPOCH.
set(clock "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(faketime_program faketime)
  if(NOT faketime_program)
    message(FATAL_ERROR "With SOURCE_DATE_EPOCH set the installer needs faketime "
                        "(Debian: apt-get install faketime)")
  endif()
  execute_process(COMMAND touch -d @$ENV{SOURCE_DATE_EPOCH} ${staged} WORKING_DIRECTORY ${stage}
                  COMMAND_ERROR_IS_FATAL ANY)
  # Stopped at that time (UTC, as string(TIMESTAMP) gives it from SOURCE_DATE_EPOCH): a clock
  # that ran on from it would give a time that depends on how long the build took.
  string(TIMESTAMP release_time "%Y-%m-%d %H:%M:%S" UTC)
  set(clock ${CPACK_VELLUMAR_CMAKE} -E env TZ=UTC ${faketime_program} -f ${release_time})
endif()

get_filename_component(wxs ${CPACK_VELLUMAR_WXS} NAME)
run(${wixl_program} -a x64 -D ProductCode={${product_code}} -o ${msi} ${wxs})
run(${msibuild_program} ${msi} -i Environment.idt -i Upgrade.idt -i CustomAction.idt
    -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('SetInstallLocation', 1001)"
    -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('SetHelpLink', 1002)"
    -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('SetAboutLink', 1003)"
    -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
    -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
    # wixl draws the package code at random; the summary's subject, author and platform are
    # given again as wixl wrote them. msibuild reads all that follows -s as its values.
    -s "Vellumar ${CPACK_PACKAGE_VERSION}" Vellumar "x64\;1033" {${package_code}})
file(REMOVE_RECURSE ${stage})
message(STATUS "Windows installer ${msi} generated.")
# The sizes docs/building.md refers to, as built.
foreach(package ${CPACK_PACKAGE_FILES} ${msi})
  file(SIZE ${package} bytes)
  get_filename_component(name ${package} NAME)
  message(STATUS "${name}: ${bytes} bytes")
endforeach()
