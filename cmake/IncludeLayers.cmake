# zev_layer_include_dir(out name FOLDER=SOURCE ...): a folder of the build holding only links
# to the named source folders, as an include path that opens those and nothing else. A layer
# that includes what it may not then fails to compile. A FOLDER may be a path
# (zevBiometrics/platform): the installed headers' prefix.
function(zev_layer_include_dir out name)
    set(dir ${PROJECT_BINARY_DIR}/layers/${name})
    file(MAKE_DIRECTORY ${dir})
    foreach(pair IN LISTS ARGN)
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 folder)
        list(GET pair 1 source)
        get_filename_component(parent ${dir}/${folder} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK ${source} ${dir}/${folder} SYMBOLIC)
    endforeach()
    set(${out} ${dir} PARENT_SCOPE)
endfunction()
