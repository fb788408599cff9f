# cmake -DOUT=<archive> -DLIBS=<a.a;b.a;...> -DAR=<ar> -P merge_archives.cmake
# Merges static archives into one with an ar MRI script.
set(script "CREATE ${OUT}\n")
foreach(lib IN LISTS LIBS)
  string(APPEND script "ADDLIB ${lib}\n")
endforeach()
string(APPEND script "SAVE\nEND\n")
file(WRITE ${OUT}.mri "${script}")
file(REMOVE ${OUT})
execute_process(COMMAND ${AR} -M INPUT_FILE ${OUT}.mri RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "merging archives into ${OUT} failed")
endif()
