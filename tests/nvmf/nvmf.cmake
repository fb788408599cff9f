# The in-process NVMe-oF target behind the transport operations; the backend's tests use it too.
add_library(qorv_test_nvmf_target STATIC ${CMAKE_CURRENT_LIST_DIR}/nvmf_test_target.cc)
target_include_directories(qorv_test_nvmf_target PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qorv_test_nvmf_target PUBLIC qorv_nvmf)
# Capsules against libnvme's definitions and the commands its helpers build.
qorv_add_test(test_nvmf_fabrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabrics_test.cc
  LIBS qorv_test_nvmf_target qorv_nvmf qorv_emu_dev kestsim PkgConfig::NVME LABELS nvmf)
qorv_add_test(test_nvmf_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cc
  LIBS qorv_test_nvmf_target qorv_nvmf qorv_emu_dev kestsim ENV NVME_KEST_LOG_LEVEL=INFO LABELS nvmf)
# The backend controller and its slots over the in-process target, with host memory from the device stand-in.
qorv_add_test(test_nvmf_backend SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cc
  LIBS qorv_test_nvmf_target qorv_nvmf_backend qorv_test_fake_dev LABELS nvmf)

# Tests in a QEMU guest against the kernel's NVMe-oF RDMA target (scripts/guest/); skipped where QEMU or the
# kernel package cannot be had.
add_executable(nvmf_guest_check ${CMAKE_CURRENT_LIST_DIR}/guest/nvmf_guest_check.cc)
target_link_libraries(nvmf_guest_check PRIVATE qorv_test_nvmf_target qorv_nvmf_backend qorv_nvmf qorv_emu_dev kestsim qorv_log)
set_target_properties(nvmf_guest_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
foreach(script admin resources backend)
  add_test(NAME guest_nvmf_rdma_${script}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/guest/run.sh -d ${CMAKE_BINARY_DIR}/guest
            -l ${CMAKE_BINARY_DIR}/guest/nvmf_rdma_${script}.log
            ${CMAKE_CURRENT_LIST_DIR}/guest/${script}.sh $<TARGET_FILE:nvmf_guest_check>)
  set_tests_properties(guest_nvmf_rdma_${script} PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 660)
endforeach()
qorv_add_test(test_nvmf_offload SOURCES ${CMAKE_CURRENT_LIST_DIR}/offload_test.cc
  LIBS qorv_test_nvmf_target qorv_nvmf qorv_emu_dev qorv_pci_mgr kestsim kesthost PkgConfig::NVME LABELS nvmf)
if(TARGET nvmf_ctrl_probe AND TARGET nvmf_rdma_ctrl_check)
  qorv_add_test(test_nvmf_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_test.cc
    LIBS qorv_nvmf_probe qorv_test_nvmf_target qorv_nvmf qorv_emu_dev kestsim LABELS nvmf)
  target_compile_definitions(test_nvmf_probe PRIVATE QORV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  add_dependencies(test_nvmf_probe nvmf_ctrl_probe nvmf_rdma_ctrl_check)
endif()
if(TARGET nvmf_ctrl_probe AND TARGET nvmf_rdma_ctrl_check)
  add_test(NAME guest_nvmf_probe
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/guest/run.sh -d ${CMAKE_BINARY_DIR}/guest
            -l ${CMAKE_BINARY_DIR}/guest/nvmf_probe.log
            ${CMAKE_CURRENT_LIST_DIR}/guest/probe.sh $<TARGET_FILE:nvmf_ctrl_probe> $<TARGET_FILE:nvmf_rdma_ctrl_check>)
  set_tests_properties(guest_nvmf_probe PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 660)
endif()

# The whole service in the guest: nvme_emu_standalone with an nvmf_rdma backend on the kernel's target, played
# by kest-host and the event waiter beside it.
add_executable(nvmf_guest_host ${CMAKE_CURRENT_LIST_DIR}/guest/nvmf_guest_host.cc)
target_link_libraries(nvmf_guest_host PRIVATE kesthost PkgConfig::NVME)
set_target_properties(nvmf_guest_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET nvme_emu_standalone AND TARGET kest-host)
  add_test(NAME guest_nvmf_standalone
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/guest/run.sh -d ${CMAKE_BINARY_DIR}/guest
            -l ${CMAKE_BINARY_DIR}/guest/nvmf_standalone.log
            ${CMAKE_CURRENT_LIST_DIR}/guest/standalone.sh $<TARGET_FILE:nvme_emu_standalone>
            $<TARGET_FILE:kest-host> $<TARGET_FILE:nvmf_guest_host> $<TARGET_FILE:nvmf_guest_check>)
  set_tests_properties(guest_nvmf_standalone PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 660)
endif()
# The controller over the backend and the in-process target, played by the host library.
if(TARGET qorv_nvme_ctrl AND TARGET kesthost)
  qorv_add_test(test_nvmf_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_test.cc
    LIBS qorv_nvme_ctrl qorv_test_nvmf_target qorv_nvmf_backend "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost
         PkgConfig::NVME
    ENV KEST_SIM_STRICT=1 LABELS nvmf host)
endif()
