# Makes the Debian package of the build tree BUILD with cpack into WORK
# (emptied first), unpacks it, and checks that it holds the stack for /usr,
# in version VERSION (with zor-device-plugin and its manifests when
# DEVICE_PLUGIN is true), and that the zor command runs from the unpacked tree;
# with PYTHON, that the package carries the Python module and that PYTHON
# imports it from there.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${WORK}" --config "${BUILD}/CPackConfig.cmake"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${status}):\n${output}")
endif()
file(GLOB packages "${WORK}/zor-host-stack_${VERSION}_*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one zor-host-stack_${VERSION}_*.deb in ${WORK}, found: ${packages}")
endif()

execute_process(COMMAND "${DPKG_DEB}" -f "${packages}" Package Version Depends
  RESULT_VARIABLE status OUTPUT_VARIABLE fields)
message("${fields}")
if(NOT status EQUAL 0 OR NOT fields MATCHES "Package: zor-host-stack\nVersion: ${VERSION}\nDepends: [^\n]*libfmt")
  message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()

set(root "${WORK}/root")
execute_process(COMMAND "${DPKG_DEB}" -x "${packages}" "${root}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed (${status})")
endif()
set(expected_files usr/bin/zor usr/bin/zor-emulate usr/bin/hardware_smoke usr/include/zor/runtime/runtime.hpp
    usr/lib/cmake/zor/zorConfig.cmake usr/lib/cmake/zor/zorConfigVersion.cmake usr/lib/pkgconfig/zor-runtime.pc
    usr/lib/zor/libzor_emulate_preload.so)
if(DEVICE_PLUGIN)
  list(APPEND expected_files usr/bin/zor-device-plugin usr/share/zor/kubernetes/zor-device-plugin.yaml
    usr/share/zor/kubernetes/zor-pod.yaml)
endif()
foreach(file IN LISTS expected_files)
  if(NOT EXISTS "${root}/${file}")
    message(FATAL_ERROR "the package has no /${file}")
  endif()
endforeach()

execute_process(COMMAND "${root}/usr/bin/zor" --version
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "zor ${VERSION}\n")
  message(FATAL_ERROR "zor --version from the package (${status}):\n${output}")
endif()

if(PYTHON)
  if(NOT fields MATCHES "python3-numpy")
    message(FATAL_ERROR "the package carries the Python module but does not depend on numpy:\n${fields}")
  endif()
  set(modules "${root}/usr/lib/python3/dist-packages")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${modules}" PYTHONDONTWRITEBYTECODE=1
      "${PYTHON}" -c "import zor; print(zor.__file__)"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "${modules}/zor/__init__.py\n")
    message(FATAL_ERROR "import zor from the package (${status}):\n${output}")
  endif()
endif()

if(DEVICE_PLUGIN)
  execute_process(COMMAND "${root}/usr/bin/zor-device-plugin" --version
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "zor-device-plugin ${VERSION}\n")
    message(FATAL_ERROR "zor-device-plugin --version from the package (${status}):\n${output}")
  endif()
endif()
