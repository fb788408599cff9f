# A hostile host on both local backends: statuses, untouched host memory, a small log.
qorv_add_e2e_test(hostile)
