# bdev layer, memory domains, UUIDs and the malloc, null, aio and test modules with their RPC methods.
# Linked whole: the method registrations are static constructors and the stop hook replaces a weak default.
add_library(spdk_bdev_impl STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_aio.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_malloc.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_rpc.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/bdev_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/dma.cc
  ${CMAKE_CURRENT_LIST_DIR}/bdev/uuid.cc)
target_include_directories(spdk_bdev_impl PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(spdk_bdev_impl PUBLIC spdk_core spdk_jsonrpc PkgConfig::UUID aio Threads::Threads)
add_library(spdk_bdev INTERFACE)
target_link_libraries(spdk_bdev INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,spdk_bdev_impl>")
