# Compiles, with COMPILER and FLAGS, one source that includes every header
# installed under PREFIX/include/zor, each on its own include path: a header
# that needs one the stack does not install fails here.
file(GLOB_RECURSE headers RELATIVE "${PREFIX}/include" "${PREFIX}/include/zor/*.hpp")
if(NOT headers)
  message(FATAL_ERROR "no header installed under ${PREFIX}/include/zor")
endif()
set(source "")
foreach(header IN LISTS headers)
  string(APPEND source "#include <${header}>\n")
endforeach()
file(WRITE "${WORK}/installed_headers.cpp" "${source}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND "${COMPILER}" -std=c++20 ${flags} -fsyntax-only "-I${PREFIX}/include" "${WORK}/installed_headers.cpp"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed headers do not compile (${status}):\n${output}")
endif()
list(LENGTH headers count)
message("${count} installed headers compile")
