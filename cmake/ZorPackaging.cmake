# A Debian package of everything installed: `cpack -G DEB` in a build tree
# (an optimised one, e.g. the release preset) writes zor-host-stack_<version>_<arch>.deb.

set(CPACK_PACKAGE_NAME zor-host-stack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZOR host stack: libraries and tools for the ZOR tiled accelerator")
set(CPACK_PACKAGE_DESCRIPTION
  "Libraries that read compiled ZOR application packages, drive a ZOR device through its kernel driver and run the host side of its host-exchange protocol; an emulated ZOR device for testing programs without hardware; the zor and zor-emulate commands and hardware_smoke. Includes the headers, the CMake package (find_package(zor)) and pkg-config files.")
if(ZOR_DEVICE_PLUGIN)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    " Also zor-device-plugin, which advertises a host's ZOR devices to a Kubernetes kubelet, with its manifests in /usr/share/zor/kubernetes.")
endif()
set(CPACK_PACKAGE_CONTACT "ZOR host stack maintainers <zor-host-stack@maintainers.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The tools' shared libraries, from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What a program built against the installed headers and libraries needs.
set(zor_development_packages libfmt-dev libexpected-dev)
if(NOT BUILD_SHARED_LIBS)
  list(APPEND zor_development_packages libcapnp-dev libssl-dev libzstd-dev libelf-dev pkg-config)
endif()
# The Python module rides in the same package: it is a thin layer over these
# libraries, versioned with them. Its extension is built for one minor version
# of Python 3, as the distribution's own extension packages are.
if(ZOR_PYTHON)
  math(EXPR zor_python_next_minor "${Python3_VERSION_MINOR} + 1")
  list(APPEND zor_development_packages
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})"
    "python3 (<< ${Python3_VERSION_MAJOR}.${zor_python_next_minor})" python3-numpy)
  string(APPEND CPACK_PACKAGE_DESCRIPTION
    " The Python package zor (import zor) gives the same to Python programs.")
endif()
list(JOIN zor_development_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)
