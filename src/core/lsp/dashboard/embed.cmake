# Writes OUT, a C++ source that builds the page's files into the program as EmbeddedFiles().
# Run as: cmake -DOUT=... -DBASE=... -DFILES="ui/a;ui/b" -P embed.cmake
set(decls "")
set(entries "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND decls "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND entries "      {\"${name}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the page's files by embed.cmake; do not edit.
#include \"core/lsp/dashboard/dashboard.h\"

namespace fen::dashboard {
namespace {
${decls}}  // namespace

const http::FileTree& EmbeddedFiles() {
  static const http::FileTree tree({
${entries}  });
  return tree;
}

}  // namespace fen::dashboard
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
