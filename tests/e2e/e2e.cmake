# End-to-end tests: the host library in the test, the controller in nvme_emu_standalone (a child process).
# qorv_add_e2e_test(name [LABELS ...]): tests/e2e/<name>_test.cc as test_<name>.
function(qorv_add_e2e_test name)
  cmake_parse_arguments(E "" "" "LABELS" ${ARGN})
  if(NOT TARGET nvme_emu_standalone OR NOT TARGET kesthost)
    return()
  endif()
  qorv_add_test(test_${name} SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}_test.cc LIBS kesthost PkgConfig::NVME
    LABELS e2e ${E_LABELS})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(test_${name} PRIVATE QORV_EMU_BIN="$<TARGET_FILE:nvme_emu_standalone>")
  add_dependencies(test_${name} nvme_emu_standalone)
endfunction()

qorv_add_e2e_test(e2e)
# Also meant for the TSan build (ctest -L tsan there).
qorv_add_e2e_test(e2e_mt LABELS tsan)
