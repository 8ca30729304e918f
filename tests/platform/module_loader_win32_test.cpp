/*
 * Checks where Module::Load looks for a library: a bare name only in the system directory, a name
 * with a directory just where it points. The fixture plants copies of a probe library under a
 * random name in the places a plain search would try, and removes them afterwards. Loading never
 * raises here; a failure gives a Module that is not loaded, has handle 0 and finds no symbols,
 * with the reason in Module::LastError.
 */
#include <zevBiometrics/platform/module_loader.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace zev::platform {
namespace {

namespace fs = std::filesystem;

using ProbeFunction = int (*)();

// The folder this program runs from, where the build puts the probe library.
fs::path ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // GetModuleFileNameW returns the full buffer size when the path was cut, and otherwise the
        // length without the terminator. Only a smaller result is the whole path; else the buffer
        // doubles, from 260 to 520 and so on.
        if (length < path.size()) {
            path.resize(length);
            return fs::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

// A copy of the probe library under a name of the test's own, in the program's folder and in
// the current folder: the places a plain search would look first.
class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path probe = ProgramFolder() / "zev_loader_probe.dll";
        ASSERT_TRUE(fs::exists(probe)) << probe.string();
        // A random name is neither loaded in this process yet nor present in the folders, where
        // copy_file would raise for an existing file.
        name_ = "zev_probe_" + std::to_string(std::random_device{}()) + ".dll";
        beside_ = ProgramFolder() / name_;
        fs::copy_file(probe, beside_);
        inCurrent_ = fs::current_path() / name_;
        // When the tests are started from the program's folder both paths are the same, and a
        // second copy would raise because the file exists.
        if (inCurrent_ != beside_) {
            fs::copy_file(probe, inCurrent_);
        }
    }
    void TearDown() override {
        // With an error code the removal does not throw, and a file that is already gone is no
        // error, as when both paths are one.
        std::error_code ignored;
        fs::remove(beside_, ignored);
        fs::remove(inCurrent_, ignored);
    }

    std::string name_;
    fs::path beside_;
    fs::path inCurrent_;
};

TEST_F(ModuleLoaderTest, ABareNameIsLoadedFromTheSystemDirectoryOnly) {
    // The system's plain search finds the planted copy...
    const std::wstring wide(name_.begin(), name_.end());
    // Proves that the copy can be found and loaded, so the refusal below comes from the loader's
    // search. It is freed first, because Windows hands back a module of that name that is still
    // loaded.
    HMODULE found = ::LoadLibraryW(wide.c_str());
    ASSERT_NE(found, nullptr);
    ::FreeLibrary(found);
    // ...the loader does not.
    const Module planted = Module::Load(name_);
    EXPECT_FALSE(planted.Loaded());
    EXPECT_FALSE(Module::LastError().empty());

    const Module system = Module::Load("kernel32.dll");
    ASSERT_TRUE(system.Loaded());
    EXPECT_NE(system.Symbol("GetTickCount"), nullptr);
    // kernel32 is loaded in every Windows process, so Load has to give the handle of that same
    // module.
    EXPECT_EQ(system.Handle(), reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(L"kernel32")));
}

TEST_F(ModuleLoaderTest, ANameWithADirectoryIsLoadedAsGiven) {
    // The leading dot gives the name a directory part, which takes it out of the rule for bare
    // names and leads to the copy in the current folder.
    const fs::path relative = fs::path(".") / name_;
    for (const std::string& path : {beside_.string(), relative.string()}) {
        SCOPED_TRACE(path);
        const Module module = Module::Load(path);
        ASSERT_TRUE(module.Loaded()) << Module::LastError();
        // Symbol gives an untyped address, so the cast has to match the probe's real signature.
        // The pointer is good only while module is alive.
        const auto probe = reinterpret_cast<ProbeFunction>(module.Symbol("ZevLoaderProbe"));
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe(), 42);
        EXPECT_EQ(module.Symbol("NoSuchExport"), nullptr);
        EXPECT_EQ(module.Symbol(nullptr), nullptr);
    }
}

TEST_F(ModuleLoaderTest, UnloadsWhenTheLastOwnerGoes) {
    const std::wstring wide = beside_.wstring();
    {
        Module first = Module::Load(beside_.string());
        ASSERT_TRUE(first.Loaded());
        Module moved = std::move(first);
        // The move hands the library over and leaves first empty, so only moved unloads it at the
        // end of the block. GetModuleHandleW adds no reference and so can watch this without
        // keeping the library loaded.
        EXPECT_FALSE(first.Loaded());
        EXPECT_NE(::GetModuleHandleW(wide.c_str()), nullptr);
    }
    EXPECT_EQ(::GetModuleHandleW(wide.c_str()), nullptr);
}

TEST_F(ModuleLoaderTest, MissingLibrariesAndNamesThatAreNoneFailWithAReason) {
    // A bare name, a full path to a missing file, an empty name and a name with a NUL inside; the
    // length 7 keeps what follows the NUL.
    for (const std::string& name :
         {std::string("zev_no_such_library.dll"), (fs::current_path() / "missing.dll").string(),
          std::string(), std::string("a\0b.dll", 7)}) {
        const Module module = Module::Load(name);
        EXPECT_FALSE(module.Loaded()) << name;
        EXPECT_EQ(module.Handle(), 0u);
        EXPECT_EQ(module.Symbol("ZevLoaderProbe"), nullptr);
        EXPECT_FALSE(Module::LastError().empty()) << name;
    }
}

}  // namespace
}  // namespace zev::platform
