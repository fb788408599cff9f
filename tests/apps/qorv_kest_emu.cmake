# The emulation service end to end: its own process on the simulated adapter, a host-side probe, and
# scripts/rpc.py; judged with Python's json.
if(TARGET qorv_kest_emu AND TARGET kesthost)
  add_executable(host_probe ${CMAKE_SOURCE_DIR}/tests/manager/host_probe.cc)
  target_include_directories(host_probe PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(host_probe PRIVATE kesthost PkgConfig::NVME)
  set_target_properties(host_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  foreach(group Lifecycle Methods SharedSimDir HotPlug Virtio Detach Client)
    add_test(NAME qorv_kest_emu_${group}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/qorv_kest_emu_test.py $<TARGET_FILE:qorv_kest_emu>
        ${CMAKE_SOURCE_DIR}/scripts/rpc.py $<TARGET_FILE:host_probe> ${group})
    set_tests_properties(qorv_kest_emu_${group} PROPERTIES TIMEOUT 240)
  endforeach()
endif()
