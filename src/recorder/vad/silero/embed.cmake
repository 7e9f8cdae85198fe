# Writes a C++ source that holds the bytes of INPUT as the array weightsData.
# A string literal of \x escapes compiles far faster than a braced list.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" body "${hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT_NAME}; do not edit.\n"
  "#include \"recorder/vad/silero/weights_data.h\"\n"
  "namespace qv::recorder::vad::silero {\n"
  "alignas(16) extern const unsigned char weightsData[] = \"${body}\";\n"
  "extern const std::size_t weightsDataSize = ${bytes};\n"
  "static_assert(sizeof(weightsData) == ${bytes} + 1);\n"
  "}  // namespace qv::recorder::vad::silero\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
