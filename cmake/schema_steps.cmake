# Writes OUTPUT, a C++ source that holds each of STEPS (the schema's SQL
# files, NNNN_what.sql) byte for byte, for SchemaSteps() of
# line/schema_steps.h. Run as `cmake -DOUTPUT=... -DSTEPS=a;b -P`. The
# files are numbered 1, 2, ... with none left out, as the database records
# them: a gap or a second file of a number stops the build. A step that
# shipped in a form its database's owner cannot run has its reissue beside
# it, reissued/NNNN_what.sql: what this program runs for that step.
list(SORT STEPS)
# Appends to `arrays` the array NAME of FILE's bytes, each a character
# literal of its number, so that none needs escaping.
function(embed file name)
  file(READ ${file} bytes HEX)
  if(bytes STREQUAL "")
    message(FATAL_ERROR "${file}: an empty step")
  endif()
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${bytes}")
  set(arrays "${arrays}constexpr char ${name}[] = {${bytes}};\n" PARENT_SCOPE)
endfunction()
set(arrays "")
set(entries "")
set(expected 1)
foreach(step IN LISTS STEPS)
  cmake_path(GET step FILENAME name)
  if(NOT name MATCHES "^([0-9][0-9][0-9][0-9])_[a-z0-9_]+\\.sql$")
    message(FATAL_ERROR "${step}: a step's file is named NNNN_what.sql")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  if(NOT version EQUAL expected)
    message(FATAL_ERROR "${step}: step ${expected} is due here, not ${version}")
  endif()
  math(EXPR expected "${expected} + 1")
  cmake_path(GET step PARENT_PATH folder)
  set(run kStep${version})
  embed(${step} kStep${version})
  if(EXISTS ${folder}/reissued/${name})
    set(run kReissue${version})
    embed(${folder}/reissued/${name} kReissue${version})
  endif()
  string(APPEND entries
         "    SchemaStep{${version}, \"${name}\", pg::Script({${run}, sizeof ${run}}),\n"
         "               pg::Script({kStep${version}, sizeof kStep${version}})},\n")
endforeach()
if(expected EQUAL 1)
  message(FATAL_ERROR "no schema steps")
endif()
file(WRITE ${OUTPUT}
     "// Made by cmake/schema_steps.cmake from line/schema/*.sql; edit those.\n"
     "#include \"line/schema_steps.h\"\n\n#include <array>\n\n"
     "namespace line {\nnamespace {\n\n${arrays}\n"
     "constexpr std::array kSteps{\n${entries}};\n\n"
     "}  // namespace\n\n"
     "std::span<const SchemaStep> SchemaSteps() { return kSteps; }\n\n"
     "}  // namespace line\n")
