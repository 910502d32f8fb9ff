# cmake -DIN=<PEM bundle> -DOUT=<.cpp> -P embed_roots.cmake: the bundle as a byte array behind
# dorn_ctl::builtin_roots_pem().
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "embed_roots: ${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include \"main/builtin_roots.hpp\"\n\nnamespace dorn_ctl {\nnamespace {\nconstexpr unsigned char kRoots[] = {${bytes}};\n}  // namespace\n\nstd::string_view builtin_roots_pem() {\n  return {reinterpret_cast<const char*>(kRoots), sizeof kRoots};\n}\n\n}  // namespace dorn_ctl\n")
file(RENAME "${OUT}.tmp" "${OUT}")
