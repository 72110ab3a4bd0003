# Runs PROGRAM with ARGUMENTS (space-separated) and checks how it ends:
# EXPECT is "success" or "failure", and the combined output must match every
# regular expression given as PATTERN_1, PATTERN_2, ...
#   cmake -DPROGRAM=... -DARGUMENTS=... -DEXPECT=failure -DPATTERN_1=... -P expect_output.cmake

separate_arguments(arguments UNIX_COMMAND "${ARGUMENTS}")
execute_process(COMMAND "${PROGRAM}" ${arguments} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")

if(EXPECT STREQUAL "success" AND NOT status EQUAL 0)
  message(FATAL_ERROR "expected success, got exit status ${status}")
elseif(EXPECT STREQUAL "failure" AND status EQUAL 0)
  message(FATAL_ERROR "expected failure, got exit status 0")
endif()

foreach(index RANGE 1 9)
  if(DEFINED PATTERN_${index} AND NOT output MATCHES "${PATTERN_${index}}")
    message(FATAL_ERROR "output does not match: ${PATTERN_${index}}")
  endif()
endforeach()
