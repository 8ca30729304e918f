# zevbio.exe units under Wine, against the simulated winbio.dll put where the system's would be.
# -DZEVBIO=zevbio.exe -DWINBIO=the simulated winbio.dll -DWINE=the Wine loader -DWORK=a folder
# -DSYSTEM_DIR=the prefix's system folder for zevbio.exe (system32, or syswow64 for x86)
include(${CMAKE_CURRENT_LIST_DIR}/../under_wine.cmake)
zev_wine_put_winbio("${WINBIO}" "${SYSTEM_DIR}")

# A data folder, an idle sensor and a registry key of the run's own.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/sensor.script" "")
zev_wine_setting("${WORK}" zevbio-units)

execute_process(COMMAND ${WINE} "${ZEVBIO}" units
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 90)
zev_wine_forget_setting("${WINE}")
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
