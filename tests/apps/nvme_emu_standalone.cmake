if(TARGET nvme_emu_standalone AND TARGET kesthost)
  qorv_add_test(test_nvme_emu_standalone SOURCES ${CMAKE_CURRENT_LIST_DIR}/nvme_emu_standalone_test.cc
    LIBS "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>" kesthost PkgConfig::NVME LABELS host)
  target_compile_definitions(test_nvme_emu_standalone PRIVATE STANDALONE_BIN="$<TARGET_FILE:nvme_emu_standalone>")
  add_dependencies(test_nvme_emu_standalone nvme_emu_standalone)
endif()
