// A registry of the test's own and a fresh folder for its files, below the system's temporary
// folder, for the test's lifetime.
// POSIX: the registry is a store file in that folder, named to ZEVBIO_REGISTRY.
// Win32: a fresh key below HKEY_CURRENT_USER, named to ZEVBIO_REGISTRY_ROOT, stands for
// HKEY_LOCAL_MACHINE, so the machine's own tree is never touched.
#pragma once

#include <filesystem>
#include <string>

namespace zev::testing {

// A path as the library takes it: UTF-8 text.
std::string Utf8(const std::filesystem::path& aPath);

class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The test's own folder, empty at first.
    [[nodiscard]] const std::filesystem::path& Folder() const { return FFolder; }

    // Takes the right to change the registry away, as the machine's registry is to a user
    // without administrator rights, until AllowWrites.
    void DenyWrites();
    void AllowWrites();

#ifdef _WIN32
    // The key below HKEY_CURRENT_USER that stands for HKEY_LOCAL_MACHINE.
    [[nodiscard]] const std::wstring& Root() const {
        return FRoot;
    }
#else
    [[nodiscard]] std::string Store() const {
        return Utf8(FFolder / "registry.db");
    }

    // Points the registry at another file (one that may not exist or cannot be made).
    static void UseStore(const std::string& aPath);
#endif

private:
    std::filesystem::path FFolder;
#ifdef _WIN32
    std::wstring FRoot;
    bool FDenied = false;
#endif
};

}  // namespace zev::testing
