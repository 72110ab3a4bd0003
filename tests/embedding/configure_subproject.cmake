# Configures tests/embedding/subproject in BINARY (emptied first) with the
# stack's source tree SOURCE as a subdirectory, while GoogleTest, CLI11,
# nlohmann-json and Google Benchmark cannot be found. The subproject checks
# which targets it got.
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/subproject" -B "${BINARY}" -G "${GENERATOR}"
    "-DZOR_SOURCE_DIR=${SOURCE}" "-DCMAKE_CXX_COMPILER=${COMPILER}"
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the subproject failed (${status}):\n${output}")
endif()
