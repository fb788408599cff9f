# Embedded CPython (Debian's, found through pkg-config python3-embed) for the firmware admin script.
add_library(qorv_pyrunner STATIC ${CMAKE_CURRENT_LIST_DIR}/nic_utils.cc)
target_include_directories(qorv_pyrunner PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_pyrunner PUBLIC qorv_json qorv_log PkgConfig::PYEMBED)
