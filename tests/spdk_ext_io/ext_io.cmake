# The zero-copy memory domain's translation and the ext-IO contexts.
if(TARGET qorv_spdk_ext_io)
  # A context keeps a key per protection domain, made by the adapter's key maker (kestsim here).
  qorv_add_test(test_spdk_ext_io SOURCES ${CMAKE_CURRENT_LIST_DIR}/ext_io_test.cc
    LIBS qorv_spdk_ext_io "$<LINK_LIBRARY:WHOLE_ARCHIVE,kestsim>")
endif()
