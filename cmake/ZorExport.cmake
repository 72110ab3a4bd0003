# zor_export_library(TARGET NAME): makes TARGET one of the stack's libraries as a
# user sees it: zor::NAME, both in this build (for add_subdirectory) and once
# installed; C++20 required of its users; and, when built shared, only its zor::
# symbols exported.

function(zor_export_library target name)
  add_library(zor::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} PUBLIC cxx_std_20)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(script ${PROJECT_SOURCE_DIR}/cmake/zor_exports.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  endif()
endfunction()
