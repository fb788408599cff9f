# The virtio-blk library's own cost per request, with a backend that completes at once.
add_executable(bench_virtio_lib ${CMAKE_CURRENT_LIST_DIR}/virtio_lib/main.cc)
target_link_libraries(bench_virtio_lib PRIVATE kestsim kesthost)
target_link_options(bench_virtio_lib PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
