# The device-emulation library's header; the library itself is linked by programs (kestsim here).
add_library(qorv_kest_api INTERFACE)
target_include_directories(qorv_kest_api INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_kest_api INTERFACE PkgConfig::IBVERBS)
