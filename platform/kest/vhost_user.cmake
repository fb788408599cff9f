# The vhost-user port of the virtio-blk library: a QEMU front-end on a unix socket as a function's host, through
# DPDK's vhost library. DPDK's headers are system headers of this one file only (their pkg-config flags force
# rte_config.h and a -march into every consumer).
set(kest_vhost_src ${CMAKE_CURRENT_LIST_DIR}/vhost_user/vhost_port.cc)
target_sources(kestsim PRIVATE ${kest_vhost_src})
set(kest_vhost_opts "")
foreach(dir IN LISTS DPDK_INCLUDE_DIRS)
  list(APPEND kest_vhost_opts "-isystem" "${dir}")
endforeach()
set_source_files_properties(${kest_vhost_src} PROPERTIES COMPILE_OPTIONS "${kest_vhost_opts}"
  COMPILE_DEFINITIONS ALLOW_EXPERIMENTAL_API)
target_link_directories(kestsim PUBLIC ${DPDK_LIBRARY_DIRS})
target_link_libraries(kestsim PUBLIC rte_vhost rte_eal)
qorv_add_test(test_kestsim_vhost_user SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhost_user/vhost_user_test.cc
  LIBS kestsim kesthost LABELS kestsim)
