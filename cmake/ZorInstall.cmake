# Installation: the libraries with their headers, a CMake package (zorConfig.cmake,
# zor::<library> targets, a version file), pkg-config files, and the tools.
# Everything installed is relocatable: a prefix can be moved or packaged whole.

include(CMakePackageConfigHelpers)

set(ZOR_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zor)
set(ZOR_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(zor_installed_targets)
foreach(library IN LISTS ZOR_LIBRARIES)
  list(APPEND zor_installed_targets zor_${library})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${library}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
# The building blocks: the shared header-only vocabulary and the
# program-description codec, which the emulator's headers include.
list(APPEND zor_installed_targets zor_base zor_program_description)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/base/include/ ${PROJECT_SOURCE_DIR}/program_description/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A static zor_package leaves its generated wire code in a library of its own,
# which its users link too; a shared one carries it inside.
if(NOT BUILD_SHARED_LIBS)
  set_target_properties(zor_package_wire PROPERTIES EXPORT_NAME package_wire)
  list(APPEND zor_installed_targets zor_package_wire)
endif()

install(TARGETS ${zor_installed_targets} EXPORT zorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zorTargets NAMESPACE zor:: DESTINATION ${ZOR_CMAKE_INSTALL_DIR})

if(BUILD_SHARED_LIBS)
  set(ZOR_SHARED_LIBRARIES TRUE)
else()
  set(ZOR_SHARED_LIBRARIES FALSE)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zorConfig.cmake
  INSTALL_DESTINATION ${ZOR_CMAKE_INSTALL_DIR}
  NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zorConfig.cmake ${PROJECT_BINARY_DIR}/zorConfigVersion.cmake
  DESTINATION ${ZOR_CMAKE_INSTALL_DIR})

# pkg-config: one file per library, zor-<library>.pc. A static library lists
# what it links inside as its own requirements, since nothing else carries them.
file(RELATIVE_PATH zor_prefix_from_pcfiledir "/${ZOR_PKGCONFIG_INSTALL_DIR}" "/")
string(REGEX REPLACE "/$" "" zor_prefix_from_pcfiledir "${zor_prefix_from_pcfiledir}")
function(zor_pkg_config library description)
  cmake_parse_arguments(ARG "" "" "REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE" ${ARGN})
  set(ZOR_PC_NAME zor-${library})
  set(ZOR_PC_DESCRIPTION "${description}")
  set(ZOR_PC_LIBRARY zor_${library})
  set(requires ${ARG_REQUIRES})
  set(requires_private)
  set(libs_private)
  if(BUILD_SHARED_LIBS)
    list(APPEND requires_private ${ARG_REQUIRES_PRIVATE})
  else()
    list(APPEND requires ${ARG_REQUIRES_PRIVATE})
    list(TRANSFORM ARG_LIBS_PRIVATE PREPEND "-l" OUTPUT_VARIABLE libs_private)
  endif()
  list(JOIN requires ", " ZOR_PC_REQUIRES)
  list(JOIN requires_private ", " ZOR_PC_REQUIRES_PRIVATE)
  list(JOIN libs_private " " ZOR_PC_LIBS_STATIC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zor-library.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/zor-${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/zor-${library}.pc DESTINATION ${ZOR_PKGCONFIG_INSTALL_DIR})
endfunction()

zor_pkg_config(log "ZOR host stack: the logging hook" REQUIRES fmt)
zor_pkg_config(platform "ZOR host stack: the operating-system seam, the real one and its decorators")
zor_pkg_config(package "ZOR host stack: application packages"
  REQUIRES zor-log fmt REQUIRES_PRIVATE capnp libcrypto libzstd LIBS_PRIVATE zor_package_wire pthread)
zor_pkg_config(driver "ZOR host stack: the device, its loader and host exchange"
  REQUIRES zor-platform zor-package zor-log fmt REQUIRES_PRIVATE libelf)
zor_pkg_config(runtime "ZOR host stack: the Runtime facade" REQUIRES zor-driver)
zor_pkg_config(emulator "ZOR host stack: the emulated ZOR device, a Platform for tests"
  REQUIRES zor-platform zor-package fmt LIBS_PRIVATE zor_program_description)

if(ZOR_TOOLS)
  install(TARGETS zor zor-emulate hardware_smoke RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS zor_emulate_preload LIBRARY DESTINATION ${ZOR_PRELOAD_INSTALL_DIR})
endif()
if(ZOR_DEVICE_PLUGIN)
  install(TARGETS zor-device-plugin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/kubernetes DESTINATION ${CMAKE_INSTALL_DATADIR}/zor)
endif()
