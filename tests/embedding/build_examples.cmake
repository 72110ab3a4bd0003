# Configures and builds the project SOURCE in BINARY (emptied first) against
# the stack installed in PREFIX, as its user would, with the given GENERATOR,
# COMPILER, compiler LAUNCHER (may be empty), BUILD_TYPE and extra FLAGS.
file(REMOVE_RECURSE "${BINARY}")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_CXX_COMPILER=${COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
  "-DCMAKE_CXX_FLAGS=${FLAGS}")
if(LAUNCHER)
  list(APPEND configure "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
foreach(step configure build)
  if(step STREQUAL "build")
    set(command "${CMAKE_COMMAND}" --build "${BINARY}")
  else()
    set(command ${configure})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "examples: ${step} failed (${status}):\n${output}")
  endif()
endforeach()
