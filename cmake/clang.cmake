# clang against libstdc++ 12: <expected> tests __cpp_concepts >= 202002L, which clang 16 does
# not define although it compiles everything the header needs. When a probe shows <expected>
# unusable as it stands, the macro is defined for the whole build.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  return()
endif()

include(CheckCXXSourceCompiles)
set(_fen_expected_probe [[
#include <expected>
int main() {
  std::expected<int, int> e(1);
  return *e - 1;
}
]])
check_cxx_source_compiles("${_fen_expected_probe}" FEN_EXPECTED_USABLE)
if(NOT FEN_EXPECTED_USABLE)
  set(CMAKE_REQUIRED_FLAGS "-D__cpp_concepts=202002L -Wno-macro-redefined")
  check_cxx_source_compiles("${_fen_expected_probe}" FEN_EXPECTED_USABLE_WITH_CONCEPTS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT FEN_EXPECTED_USABLE_WITH_CONCEPTS)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot use <expected> from this standard library")
  endif()
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
