# kest-host: the host command-line program.
add_executable(kest-host ${CMAKE_CURRENT_LIST_DIR}/cli/main.cc ${CMAKE_CURRENT_LIST_DIR}/cli/virtio_cmds.cc)
target_link_libraries(kest-host PRIVATE kesthost)
