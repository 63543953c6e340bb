# Writes a C++ source holding the tags and locals queries of every grammar
# folder under QUERIES_DIR (scripts/deps.sh copies them there from the same
# tarball as each parser), so the server never reads the dependency cache at
# run time. A folder without locals.scm gets an empty locals text.
#   cmake -DQUERIES_DIR=<dir> -DFOLDERS=<a,b,...> -DOUTPUT=<file.cpp> -P embed_queries.cmake
string(REPLACE "," ";" FOLDERS "${FOLDERS}")
set(_delim "qm_query")
set(_body "")
foreach(_folder ${FOLDERS})
  foreach(_kind tags locals)
    set(_file "${QUERIES_DIR}/${_folder}/${_kind}.scm")
    set(_text "")
    if(EXISTS "${_file}")
      file(READ "${_file}" _text)
    elseif(_kind STREQUAL "tags")
      message(FATAL_ERROR "${_file} is missing: every grammar ships a tags query")
    endif()
    string(FIND "${_text}" ")${_delim}\"" _clash)
    if(NOT _clash EQUAL -1)
      message(FATAL_ERROR "${_file} contains the raw-string delimiter )${_delim}\"")
    endif()
    string(APPEND _body "constexpr std::string_view ${_folder}_${_kind} = R\"${_delim}(${_text})${_delim}\";\n")
  endforeach()
endforeach()
set(_table "")
foreach(_folder ${FOLDERS})
  string(APPEND _table "      {\"${_folder}\", {${_folder}_tags, ${_folder}_locals}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${QUERIES_DIR}; rebuild to change.\n"
"#include \"index/tag_queries.h\"\n\n"
"#include <array>\n#include <utility>\n\n"
"namespace qm::index::tags {\n\nnamespace {\n${_body}}  // namespace\n\n"
"std::optional<QueryTexts> shipped_queries(std::string_view folder) {\n"
"  static constexpr std::pair<std::string_view, QueryTexts> kTable[] = {\n${_table}  };\n"
"  for (const auto& [name, texts] : kTable) {\n"
"    if (name == folder) return texts;\n"
"  }\n"
"  return std::nullopt;\n"
"}\n\n}  // namespace qm::index::tags\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
