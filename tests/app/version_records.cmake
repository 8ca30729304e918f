# zevFacial's version record gives its own version, 1.0.0.0, as file and product version; the
# library's version is the project's, 1.5.0.0. Read from the files the build made:
#   cmake -DRC=<zevFacial.rc> -DHEADER=<zevBiometrics_Version.h> -P version_records.cmake
file(READ ${RC} record)
foreach(expected
        "FILEVERSION 1,0,0,0"
        "PRODUCTVERSION 1,0,0,0"
        "VALUE \"FileVersion\", \"1.0.0.0\""
        "VALUE \"ProductVersion\", \"1.0.0.0\"")
    string(FIND "${record}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${RC} lacks: ${expected}")
    endif()
endforeach()
file(READ ${HEADER} header)
string(FIND "${header}" "#define ZEVBIOMETRICS_VERSION \"1.5.0.0\"" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER} does not give the library's version 1.5.0.0")
endif()
