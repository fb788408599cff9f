# The SPDK memory domain of zero-copy IO and the per-channel ext-IO contexts.
add_library(qorv_spdk_ext_io STATIC ${CMAKE_CURRENT_LIST_DIR}/spdk_ext_io.cc)
target_include_directories(qorv_spdk_ext_io PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_spdk_ext_io PUBLIC spdk_bdev qorv_emu_dev qorv_log)
