# Compiles the single program SOURCE into OUTPUT with nothing but the compiler
# and the flags pkg-config gives for zor-runtime, from the stack installed in
# PREFIX (its pkg-config files under LIBDIR/pkgconfig), as a build without CMake would.
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs zor-runtime
  RESULT_VARIABLE status OUTPUT_VARIABLE pkg_flags ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs zor-runtime failed (${status}):\n${errors}")
endif()
message("pkg-config --cflags --libs zor-runtime: ${pkg_flags}")

separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
# A shared stack in a prefix of its own is found at run time by the rpath.
execute_process(
  COMMAND ${LAUNCHER} "${COMPILER}" -std=c++20 ${flags} "${SOURCE}" -o "${OUTPUT}" ${pkg_flags}
    "-Wl,-rpath,${PREFIX}/${LIBDIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "compiling ${SOURCE} failed (${status}):\n${output}")
endif()
