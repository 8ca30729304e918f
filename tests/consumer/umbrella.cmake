# cmake -P script: the umbrella header includes every header of the library's areas, all of
# which are installed.
file(READ ${UMBRELLA} umbrella)
file(GLOB headers RELATIVE ${LIBRARY_DIR} ${LIBRARY_DIR}/*/*.h)
set(missing)
foreach(header IN LISTS headers)
    string(FIND "${umbrella}" "#include <zevBiometrics/${header}>" at)
    if(at EQUAL -1)
        list(APPEND missing ${header})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not included by ${UMBRELLA}: ${missing}")
endif()
