# Checks every header installed under PREFIX/include/zor, as an embedder gets
# them: each one compiles alone, with COMPILER and FLAGS, in a translation unit
# of its own (so none leans on another being included first), and each one
# includes nothing of the stack that is not installed: every "..." or <zor/...>
# include names an installed header by its zor/ path, never a private header by
# a bare name.
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/zor/*.hpp")
if(NOT headers)
  message(FATAL_ERROR "no header installed under ${PREFIX}/include/zor")
endif()

set(uninstalled "")
foreach(header IN LISTS headers)
  file(STRINGS "${PREFIX}/include/${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*(\"|<zor/)")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
    if(NOT included MATCHES "^zor/" OR NOT EXISTS "${PREFIX}/include/${included}")
      string(APPEND uninstalled "  ${header} includes ${included}\n")
    endif()
  endforeach()
endforeach()
if(uninstalled)
  message(FATAL_ERROR "installed headers include headers that are not installed:\n${uninstalled}")
endif()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(failed "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${WORK}/installed_headers/${name}.cpp")
  file(WRITE "${source}" "#include <${header}>\n")
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 ${flags} -fsyntax-only "-I${PREFIX}/include" "${source}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(APPEND failed "${header} (${status}):\n${output}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "installed headers that do not compile alone:\n${failed}")
endif()
list(LENGTH headers count)
message("${count} installed headers compile alone and include only installed headers")
