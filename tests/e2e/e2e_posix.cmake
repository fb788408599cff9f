# End-to-end tests on the POSIX-file backend.
qorv_add_e2e_test(e2e_posix)
