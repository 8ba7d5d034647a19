# Writes a C++ source holding every file of the web folder as bytes, so the
# program carries its web client with it. Run by the build with
# -DWEB_DIR=... -DOUTPUT=... -DFILES=a,b.
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from the web folder; do not edit.\n#include \"web/embedded_web.h\"\n\nnamespace quillmere {\n\n  namespace {\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${WEB_DIR}/${name}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
  string(APPEND body "    constexpr char file_${index}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "  }  // namespace\n\n  std::span<const embedded_file> embedded_web_files() {\n    static const embedded_file files[] = {\n${table}    };\n    return files;\n  }\n\n}  // namespace quillmere\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
