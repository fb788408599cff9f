qorv_add_test(test_emu_qtype SOURCES ${CMAKE_CURRENT_LIST_DIR}/qtype_test.cc LIBS qorv_emu_qtype LABELS device)
