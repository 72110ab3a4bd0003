# Checks that the shared library LIBRARY exports its zor:: API and nothing
# else (with NM, the nm program): no Cap'n Proto, kj or other library's code.
execute_process(COMMAND "${NM}" -DC --defined-only "${LIBRARY}"
  RESULT_VARIABLE status OUTPUT_VARIABLE symbols ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed (${status}): ${errors}")
endif()
if(NOT symbols MATCHES " zor::")
  message(FATAL_ERROR "${LIBRARY} exports no zor:: symbol")
endif()
set(api "(zor::|typeinfo for zor::|typeinfo name for zor::|vtable for zor::|VTT for zor::|non-virtual thunk to zor::|virtual thunk to zor::|guard variable for zor::)")
string(REGEX REPLACE "[^\n]* [A-Za-z] ${api}[^\n]*\n?" "" others "${symbols}")
string(STRIP "${others}" others)
if(NOT others STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports more than its zor:: API:\n${others}")
endif()
