# zev_set_warnings(target): the project's warning set, applied to every target we build.
function(zev_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
        if(ZEV_WERROR)
            target_compile_options(${target} PRIVATE /WX)
        endif()
        return()
    endif()
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
        -Wcast-align -Wmisleading-indentation
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        # GCC 12 reports libstdc++'s own string concatenation at -O2 and above (its bug
        # 105329); the warning says nothing about our code there.
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(ZEV_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
