# Included by the cmake -P scripts that run a program of the build as a user runs it, against the
# simulated winbio.dll: under Wine, the settings they share.

# zev_wine_put_winbio(WINBIO SYSTEM_DIR): the simulated winbio.dll into the Wine prefix's system
# folder (system32, or syswow64 for a 32-bit program in the 64-bit prefix), where a bare name is
# looked for. The prefix is WINEPREFIX's (test.sh sets it), else Wine's default.
function(zev_wine_put_winbio winbio system_dir)
    if(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
        set(prefix "$ENV{WINEPREFIX}")
    else()
        set(prefix "$ENV{HOME}/.wine")
    endif()
    if(NOT IS_DIRECTORY "${prefix}/drive_c/windows/${system_dir}")
        message(FATAL_ERROR "No Wine prefix at ${prefix}: run wineboot first")
    endif()
    file(COPY_FILE "${winbio}" "${prefix}/drive_c/windows/${system_dir}/winbio.dll"
         ONLY_IF_DIFFERENT)
endfunction()

# zev_wine_setting(WORK NAME): the run's own setting, in the environment of the programs it
# starts: a registry key (ZEV_WINE_REGISTRY_ROOT, for zev_wine_forget_setting), the data folder
# and the sensor script (WORK/sensor.script) below WORK, and Wine's built-in winbio never taken
# for ours.
function(zev_wine_setting work name)
    string(RANDOM LENGTH 8 run)
    set(root "Software\\zevBiometrics tests\\${name}-${run}")
    set(ZEV_WINE_REGISTRY_ROOT "${root}" PARENT_SCOPE)
    set(ENV{ZEVBIO_REGISTRY_ROOT} "${root}")
    if(DEFINED ENV{WINEDLLOVERRIDES} AND NOT "$ENV{WINEDLLOVERRIDES}" STREQUAL "")
        set(ENV{WINEDLLOVERRIDES} "$ENV{WINEDLLOVERRIDES};winbio=n")
    else()
        set(ENV{WINEDLLOVERRIDES} "winbio=n")
    endif()
    # Z: is the prefix's drive for the whole Unix tree.
    set(ENV{ZEVBIO_SIM_DATA} "Z:${work}/data")
    set(ENV{ZEVBIO_SIM_SCRIPT} "Z:${work}/sensor.script")
endfunction()

# zev_wine_forget_setting(WINE): the run's registry key deleted, through the run's own loader.
function(zev_wine_forget_setting wine)
    execute_process(COMMAND ${wine} reg delete "HKCU\\${ZEV_WINE_REGISTRY_ROOT}" /f
        OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
endfunction()
