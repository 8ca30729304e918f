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

# zev_set_test_warnings(target): the same for a test program, except that GCC 12 with
# optimisation reports libstdc++'s own code inlined into the tests: streambuf's buffer
# pointers behind istreambuf_iterator (-Wnull-dereference) and vectors built from braced
# lists (-Wmaybe-uninitialized). Only there, only for that compiler: the library, the tools
# and every debug build keep both warnings.
function(zev_set_test_warnings target)
    zev_set_warnings(${target})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE
            $<$<NOT:$<CONFIG:Debug>>:-Wno-null-dereference -Wno-maybe-uninitialized>)
    endif()
endfunction()
