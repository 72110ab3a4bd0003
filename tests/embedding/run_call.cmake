# Runs the run_call example PROGRAM under zor-emulate (EMULATE) on the sample
# set in SAMPLE for host call CALL, writing OUTPUT, which must then hold
# exactly the sample's expected output bytes.
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${EMULATE}" --node "${SAMPLE}/zor0" -- "${PROGRAM}" "${SAMPLE}/zor0" "${SAMPLE}/device.cfg"
    "${SAMPLE}/bootloader.elf" "${SAMPLE}/sample.zpkg" "${CALL}" "${SAMPLE}/${CALL}.input" "${OUTPUT}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "run_call ${CALL} failed with exit status ${status}")
endif()
if(NOT output MATCHES "zor-emulate: no protocol violations")
  message(FATAL_ERROR "the emulated device saw protocol violations")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUTPUT}" "${SAMPLE}/${CALL}.expected"
  RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${OUTPUT} differs from ${SAMPLE}/${CALL}.expected")
endif()
