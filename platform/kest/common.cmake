# Shared-memory layout and topology of the simulated adapter (both the service side and the host side).
add_library(kestsim_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/common/layout.cc
  ${CMAKE_CURRENT_LIST_DIR}/common/owner.cc
  ${CMAKE_CURRENT_LIST_DIR}/common/topology.cc
  ${CMAKE_CURRENT_LIST_DIR}/common/simlog.cc)
target_include_directories(kestsim_common PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kestsim_common PUBLIC PkgConfig::NVME)
