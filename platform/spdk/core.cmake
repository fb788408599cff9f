# SPDK-compatible runtime, core: environment, threads, reactors, application framework, logger.
add_library(spdk_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/app.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/app_args.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/cpuset.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/eal.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/env.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/hooks.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/log.cc
  ${CMAKE_CURRENT_LIST_DIR}/core/thread.cc)
target_include_directories(spdk_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(spdk_core PUBLIC Threads::Threads PRIVATE spdk_dpdk)

# DPDK for the few files that call it: its pkg-config flags force rte_config.h and a -march into every
# consumer and list dozens of libraries, so only the include path (as system headers) and the two
# libraries we use are passed on.
if(NOT TARGET spdk_dpdk)
  add_library(spdk_dpdk INTERFACE)
  target_include_directories(spdk_dpdk SYSTEM INTERFACE ${DPDK_INCLUDE_DIRS})
  target_link_directories(spdk_dpdk INTERFACE ${DPDK_LIBRARY_DIRS})
  target_link_libraries(spdk_dpdk INTERFACE rte_hash rte_eal)
endif()
