qorv_add_test(test_pyrunner SOURCES ${CMAKE_CURRENT_LIST_DIR}/pyrunner_test.cc LIBS qorv_pyrunner
              ENV NVME_KEST_LOG_LEVEL=INFO)
