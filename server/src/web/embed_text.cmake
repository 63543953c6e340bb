# Writes a C++ source that defines one constant text from a file, so a document
# kept as Markdown in the tree is compiled into the server unchanged.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<qualified::name> -P embed_text.cmake
# SYMBOL is declared `extern const std::string_view` in the including header.
file(READ "${INPUT}" _text)
set(_delim "qm_text")
string(FIND "${_text}" ")${_delim}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${_delim}\"")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${SYMBOL}")
set(_ns "${CMAKE_MATCH_1}")
set(_name "${CMAKE_MATCH_2}")
set(_head "// Generated from ${INPUT}; edit that file instead.\n#include <string_view>\n\nnamespace ${_ns} {\nextern const std::string_view ${_name};\nconst std::string_view ${_name} = R\"${_delim}(")
set(_tail ")${_delim}\";\n}  // namespace ${_ns}\n")
file(WRITE "${OUTPUT}.tmp" "${_head}${_text}${_tail}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
