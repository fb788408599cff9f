# A real Linux guest (QEMU's vhost-user-blk-pci, the kernel's virtio_blk) as the host of the service's
# virtio-blk controller on the simulated adapter's vhost-user socket; skipped where QEMU or the guest image
# cannot be had.
if(TARGET qorv_kest_emu)
  foreach(case malloc aio suspend second restart)
    add_test(NAME guest_vhost_blk_${case}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/vhost_blk_guest.py $<TARGET_FILE:qorv_kest_emu>
        ${CMAKE_SOURCE_DIR}/scripts/rpc.py ${CMAKE_SOURCE_DIR}/scripts/guest/run.sh ${CMAKE_BINARY_DIR}/guest ${case})
    set_tests_properties(guest_vhost_blk_${case} PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 660)
  endforeach()
endif()
