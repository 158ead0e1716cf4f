# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_file.cmake
# Writes a source file whose function velkin::<name>() returns the input file's bytes.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
  "// Made by the build from ${input_name}; not edited by hand.\n"
  "#include <string_view>\n"
  "namespace velkin {\n"
  "namespace {\n"
  "constexpr unsigned char embedded[] = {${bytes}};\n"
  "}  // namespace\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(embedded), sizeof embedded}; }\n"
  "}  // namespace velkin\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
