# Writes the order script's implementation identity into a C++ source: one
# line "<file name> <sha256>" per file of its directory, in name order, so
# that any change to any of them changes the identity.
#   cmake -DDIR=<src/replay/order_script> -DOUT=<file.cpp> -P identity.cmake
file(GLOB _files RELATIVE ${DIR} ${DIR}/*)
list(SORT _files)
set(_listing "")
foreach(_file IN LISTS _files)
  if(NOT IS_DIRECTORY ${DIR}/${_file})
    file(SHA256 ${DIR}/${_file} _hash)
    string(APPEND _listing "${_file} ${_hash}\\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time from the order script's sources.\n#include <string_view>\n\nnamespace vexlo::replay::order_script {\nstd::string_view identity_listing() noexcept;\nstd::string_view identity_listing() noexcept { return \"${_listing}\"; }\n}  // namespace vexlo::replay::order_script\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
