# cmake -DINPUT=... -DSYMBOL=... -DOUT_CPP=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
if(size EQUAL 0)
  set(bytes "0")
endif()
file(WRITE "${OUT_CPP}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"tolmi/embedded/${SYMBOL}.hpp\"

namespace tolmi::embedded {
alignas(16) const unsigned char ${SYMBOL}_data[] = {
${bytes}
};
const std::size_t ${SYMBOL}_size = ${size};
}  // namespace tolmi::embedded
")
# Renamed into place, so that the output is always newer than the input that made this step
# run (an output left unchanged would leave the step out of date for every later build).
file(RENAME "${OUT_CPP}.tmp" "${OUT_CPP}")
