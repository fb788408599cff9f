# The controller is ready only with its backend's namespace attached: enable cycles on both local backends,
# and kest-host runs back to back.
qorv_add_e2e_test(e2e_ready)
if(TARGET test_e2e_ready AND TARGET kest-host)
  target_compile_definitions(test_e2e_ready PRIVATE KEST_HOST_BIN="$<TARGET_FILE:kest-host>")
  add_dependencies(test_e2e_ready kest-host)
endif()
