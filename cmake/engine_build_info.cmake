# Writes the engine's build manifest: one source listing per engine module
# (<ROOT>/src/<module>.sources, "<sha256>  <path>" per source file, sorted) and
# <ROOT>/desktop/build-info.json with the listings' digests and the digests of
# the native modules <ROOT>/src/oxle.so and <ROOT>/src/backtest.so.
#   cmake -DROOT=<application root> -DSRC=<source src/> -P engine_build_info.cmake
# The module lists stay in step with the core modules the engine identity requires.
set(_modules oxle backtest oxle_identity)
set(_globs_oxle "oxle/*")
set(_globs_backtest "backtest/*")
set(_globs_oxle_identity "oxle/engine_identity.h;oxle/engine_identity.cpp")

file(MAKE_DIRECTORY ${ROOT}/src ${ROOT}/desktop)
set(_sources "")
foreach(_module IN LISTS _modules)
  set(_files "")
  foreach(_glob IN LISTS _globs_${_module})
    file(GLOB_RECURSE _found RELATIVE ${SRC} ${SRC}/${_glob})
    list(APPEND _files ${_found})
  endforeach()
  list(SORT _files)
  set(_listing "")
  foreach(_file IN LISTS _files)
    file(SHA256 ${SRC}/${_file} _hash)
    string(APPEND _listing "${_hash}  src/${_file}\n")
  endforeach()
  set(_path ${ROOT}/src/${_module}.sources)
  file(WRITE ${_path}.tmp "${_listing}")
  file(RENAME ${_path}.tmp ${_path})
  file(SHA256 ${_path} _hash)
  list(APPEND _sources "\"${_module}.sources\": \"${_hash}\"")
endforeach()
list(SORT _sources)
list(JOIN _sources ",\n    " _sources_text)

set(_natives "")
foreach(_native oxle.so backtest.so)
  if(EXISTS ${ROOT}/src/${_native})
    file(SHA256 ${ROOT}/src/${_native} _hash)
    list(APPEND _natives "\"${_native}\": \"${_hash}\"")
  endif()
endforeach()
list(JOIN _natives ",\n    " _natives_text)

set(_out ${ROOT}/desktop/build-info.json)
file(WRITE ${_out}.tmp "{\n  \"schemaVersion\": 1,\n  \"engineSourceFiles\": {\n    ${_sources_text}\n  },\n  \"engineNativeBinaries\": {\n    ${_natives_text}\n  }\n}\n")
file(RENAME ${_out}.tmp ${_out})
