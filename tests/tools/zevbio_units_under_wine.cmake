# zevbio.exe units under Wine, against the simulated winbio.dll put where the system's would be.
# -DZEVBIO=zevbio.exe -DWINBIO=the simulated winbio.dll -DWINE=the Wine loader -DWORK=a folder
# -DPOINTER_SIZE=8 or 4
# WINEPREFIX comes from the environment (test.sh sets it); without it, Wine's default prefix.
if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
    set(prefix "$ENV{WINEPREFIX}")
else()
    set(prefix "$ENV{HOME}/.wine")
endif()
# A 32-bit program in a 64-bit prefix has its system folder in syswow64.
if(POINTER_SIZE EQUAL 4)
    set(system32 "${prefix}/drive_c/windows/syswow64")
else()
    set(system32 "${prefix}/drive_c/windows/system32")
endif()
if(NOT IS_DIRECTORY "${system32}")
    message(FATAL_ERROR "No Wine prefix at ${prefix}: run wineboot first")
endif()
file(COPY_FILE "${WINBIO}" "${system32}/winbio.dll" ONLY_IF_DIFFERENT)

# A data folder and a registry key of the run's own; winbio.dll is the one in system32, not
# a built-in of Wine's.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# Z: is the prefix's drive for the whole Unix tree.
set(ENV{ZEVBIO_SIM_DATA} "Z:${WORK}/data")
set(ENV{ZEVBIO_SIM_SCRIPT} "Z:${WORK}/idle.script")
file(WRITE "${WORK}/idle.script" "")
string(RANDOM LENGTH 8 run)
set(root "Software\\zevBiometrics tests\\zevbio-units-${run}")
set(ENV{ZEVBIO_REGISTRY_ROOT} "${root}")
if(DEFINED ENV{WINEDLLOVERRIDES} AND NOT "$ENV{WINEDLLOVERRIDES}" STREQUAL "")
    set(ENV{WINEDLLOVERRIDES} "$ENV{WINEDLLOVERRIDES};winbio=n")
else()
    set(ENV{WINEDLLOVERRIDES} "winbio=n")
endif()

execute_process(COMMAND ${WINE} "${ZEVBIO}" units
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 90)
execute_process(COMMAND ${WINE} reg delete "HKCU\\${root}" /f
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
message(STATUS "zevbio units: ${status}\n${out}${err}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "zevbio units ended with ${status}")
endif()
string(REPLACE "\r\n" "\n" out "${out}")
set(expected "Using unit id: 1\nDevice instance id: USB\\VID_2E5A&PID_0F1C&MI_00\\7&2A4C1D3E&0&0000\n")
string(FIND "${out}" "${expected}" at)
if(NOT at EQUAL 0)
    message(FATAL_ERROR "zevbio units did not list the simulated unit first")
endif()
