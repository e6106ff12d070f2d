# The files below the application root that the workbench opens, from the one
# list in src/common/application_files.def: the copied ones are copied from the
# source tree now; the programs that open the built ones depend on their
# producers. On the executable itself, not on its OBJECT library: a dependency
# there orders that library's compiles and builds nothing.
set(_application_files ${PROJECT_SOURCE_DIR}/src/common/application_files.def)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_application_files})
file(STRINGS ${_application_files} _entries REGEX "^VEXLO_")
set(VEXLO_APPLICATION_FILE_PRODUCERS "")
set(VEXLO_APPLICATION_FILE_ENTRIES "")
foreach(_entry IN LISTS _entries)
  if(_entry MATCHES "^VEXLO_BUILT\\([A-Z0-9_]+, \"([^\"]+)\", ([A-Za-z0-9_]+)\\)$")
    list(APPEND VEXLO_APPLICATION_FILE_PRODUCERS ${CMAKE_MATCH_2})
    list(APPEND VEXLO_APPLICATION_FILE_ENTRIES "built:${CMAKE_MATCH_1}")
  elseif(_entry MATCHES "^VEXLO_COPIED\\([A-Z0-9_]+, \"([^\"]+)\"\\)$")
    set(_path ${CMAKE_MATCH_1})
    list(APPEND VEXLO_APPLICATION_FILE_ENTRIES "copied:${_path}")
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${_path})
      file(GLOB_RECURSE _copies CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${_path}/*)
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/${_path})
      set(_copies ${_path})
    else()
      message(FATAL_ERROR "application_files.def names ${_path}, which the source tree lacks")
    endif()
    foreach(_copy IN LISTS _copies)
      configure_file(${PROJECT_SOURCE_DIR}/${_copy} ${CMAKE_BINARY_DIR}/${_copy} COPYONLY)
    endforeach()
  elseif(_entry MATCHES "^VEXLO_RELEASE\\([A-Z0-9_]+, \"([^\"]+)\"\\)$")
    list(APPEND VEXLO_APPLICATION_FILE_ENTRIES "release:${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "application_files.def: an entry out of its forms: ${_entry}")
  endif()
endforeach()
list(REMOVE_DUPLICATES VEXLO_APPLICATION_FILE_PRODUCERS)
foreach(_producer IN LISTS VEXLO_APPLICATION_FILE_PRODUCERS)
  if(NOT TARGET ${_producer})
    message(FATAL_ERROR "application_files.def names the producer ${_producer}, which is no target")
  endif()
endforeach()

# The workbench executable, and the test programs that run the same workbench.
function(vexlo_application_files target)
  add_dependencies(${target} ${VEXLO_APPLICATION_FILE_PRODUCERS})
endfunction()

# The target that scripts/run builds produces every built file: the check reads
# that target from the script and walks its dependencies in the Ninja graph of
# this tree (which CI builds whole, so only the graph shows what the one target
# leaves out).
if(VEXLO_BUILD_TESTS AND CMAKE_GENERATOR STREQUAL "Ninja")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME application_files_built
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/check_application_files.py
                   --ninja ${CMAKE_MAKE_PROGRAM} --build-dir ${CMAKE_BINARY_DIR}
                   --run-script ${PROJECT_SOURCE_DIR}/scripts/run ${VEXLO_APPLICATION_FILE_ENTRIES})
endif()
