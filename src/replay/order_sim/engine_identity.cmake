# Writes the order simulator's engine identity into a C++ source: the SHA-256
# of a listing "<sha256>  <path>" of its sources, one line per file in the given
# order, so that any change to any of them changes the identity.
#   cmake -DSRC=<source src/> -DFILES=<a;b;...> -DOUT=<file.cpp> -P engine_identity.cmake
set(_listing "")
foreach(_file IN LISTS FILES)
  file(SHA256 ${SRC}/${_file} _hash)
  string(APPEND _listing "${_hash}  src/${_file}\n")
endforeach()
string(SHA256 _identity "${_listing}")
file(WRITE "${OUT}.tmp" "// Generated at build time from the order simulator's sources.\n#include \"replay/order_sim/order_events.h\"\n\nnamespace vexlo::replay::order_sim {\nstd::string_view engine_source_sha256() noexcept { return \"${_identity}\"; }\n}  // namespace vexlo::replay::order_sim\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
