// A library that loads but exports none of the framework's functions.
extern "C" int FakeWinBioEmpty() {
    return 0;
}
