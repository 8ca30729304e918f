/* A library for the module loader's tests to find, or not, by name. */
__declspec(dllexport) int ZevLoaderProbe(void) {
    return 42;
}
