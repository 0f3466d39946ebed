# `cmake --install`: the run folder goes whole under one folder of the prefix (lib/demo: the program
# beside settings.ini, data/ and the stand-in it runs on) and is started from there; the tools and a
# `demo` command that starts the program in its folder go on the path.
include(GNUInstallDirs)
set(DEMO_INSTALL_RUN_DIR ${CMAKE_INSTALL_LIBDIR}/demo)
# The tools and the launcher find the run folder relative to themselves, so the prefix can move.
file(RELATIVE_PATH DEMO_RUN_FROM_BIN /${CMAKE_INSTALL_BINDIR} /${DEMO_INSTALL_RUN_DIR})

set_target_properties(demo demo_program standin PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS demo RUNTIME DESTINATION ${DEMO_INSTALL_RUN_DIR})
install(TARGETS standin demo_program LIBRARY DESTINATION ${DEMO_INSTALL_RUN_DIR})
install(FILES ${DEMO_RUN_DIR}/settings.ini DESTINATION ${DEMO_INSTALL_RUN_DIR})
install(DIRECTORY ${DEMO_RUN_DIR}/data DESTINATION ${DEMO_INSTALL_RUN_DIR})

# Every program that the tools' folders make, found rather than listed, so that none is left out.
get_property(tool_folders DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY SUBDIRECTORIES)
foreach(folder ${tool_folders})
  get_property(tool_targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(tool ${tool_targets})
    get_target_property(type ${tool} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${DEMO_RUN_FROM_BIN}")
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endforeach()

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/launcher/demo CONTENT
"#!/bin/sh
# Starts the demo in its run folder, where it finds settings.ini and data/.
cd \"$(dirname \"$(readlink -f \"$0\")\")/${DEMO_RUN_FROM_BIN}\" && exec ./demo \"$@\"
")
install(PROGRAMS ${CMAKE_BINARY_DIR}/launcher/demo DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
