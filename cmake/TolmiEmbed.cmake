# tolmi_embed(TARGET <target> INPUT <file> SYMBOL <identifier> [BROTLI] [CONFIGURE])
#
# Turns a real file (an .html or .js page, an icon) into a byte array compiled into <target>.
#   CONFIGURE  first substitutes @VARIABLE@ references (TOLMI_REMOTE_URL, TOLMI_REMOTE_HOSTNAME...)
#              at configure time, so one CMake value can feed the page texts;
#   BROTLI     stores the bytes Brotli-compressed (quality 11), to be decompressed when served.
# Declares, in <tolmi/embedded/<identifier>.hpp>, namespace tolmi::embedded:
#   extern const unsigned char <identifier>_data[]; extern const std::size_t <identifier>_size;
#   std::span<const unsigned char> <identifier>();  std::string_view <identifier>_text();
# The substituted (uncompressed) file is also left at
#   ${PROJECT_BINARY_DIR}/generated/embedded/<identifier>.<ext>, where browser tests can load it.
find_program(TOLMI_BROTLI_EXECUTABLE brotli)

function(tolmi_embed)
  cmake_parse_arguments(ARG "BROTLI;CONFIGURE" "TARGET;INPUT;SYMBOL" "" ${ARGN})
  get_filename_component(input "${ARG_INPUT}" ABSOLUTE)
  get_filename_component(ext "${input}" LAST_EXT)
  set(gen "${PROJECT_BINARY_DIR}/generated")
  set(source_file "${input}")
  if(ARG_CONFIGURE)
    set(source_file "${gen}/embedded/${ARG_SYMBOL}${ext}")
    configure_file("${input}" "${source_file}" @ONLY)
  else()
    set(copy "${gen}/embedded/${ARG_SYMBOL}${ext}")
    configure_file("${input}" "${copy}" COPYONLY)
  endif()
  set(payload "${source_file}")
  if(ARG_BROTLI)
    if(NOT TOLMI_BROTLI_EXECUTABLE)
      message(FATAL_ERROR "brotli is needed to compress ${input} (Debian package brotli)")
    endif()
    set(payload "${gen}/embedded/${ARG_SYMBOL}${ext}.br")
    # -n: the output gets its own time stamp. By default brotli copies the input's time,
    # truncated to whole seconds, so the output looked older than its input on every build.
    add_custom_command(
      OUTPUT "${payload}"
      COMMAND "${TOLMI_BROTLI_EXECUTABLE}" -f -n -q 11 -o "${payload}" "${source_file}"
      DEPENDS "${source_file}"
      COMMENT "Compressing ${ARG_SYMBOL}${ext}")
  endif()
  set(out_cpp "${gen}/tolmi/embedded/${ARG_SYMBOL}.cpp")
  set(out_hpp "${gen}/tolmi/embedded/${ARG_SYMBOL}.hpp")
  # The header does not depend on the bytes: write it now, so that any target may include it.
  set(sym "${ARG_SYMBOL}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/embedded.hpp.in" "${out_hpp}" @ONLY)
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${payload} -DSYMBOL=${ARG_SYMBOL} -DOUT_CPP=${out_cpp}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${payload}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${ARG_SYMBOL}")
  target_sources(${ARG_TARGET} PRIVATE "${out_cpp}")
endfunction()
