// What the fuzz targets share: a failed property aborts with its reason (libFuzzer keeps the
// input), and a registry store of the process's own below the temporary folder.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace zev::fuzz {

[[noreturn]] inline void Fail(const std::string& aWhat) {
    std::fprintf(stderr, "fuzz property failed: %s\n", aWhat.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void Check(bool aHolds, const std::string& aWhat) {
    if (!aHolds) {
        Fail(aWhat);
    }
}

inline std::string AsciiUpper(std::string_view aText) {
    std::string upper(aText);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// Points ZEVBIO_REGISTRY at a fresh store in a folder of the process's own, removed at exit:
// in shared memory where there is some, since every change of the store is synced to disk.
inline void UseOwnRegistryStore() {
    static const std::filesystem::path folder = [] {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        // libFuzzer may end a process without running its exit handlers: the stores of
        // processes that are gone are removed here.
        const std::string prefix = "zev_fuzz_reg_";
        for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) {
                continue;
            }
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::filesystem::remove_all(entry.path(), error);
            }
        }
        std::filesystem::path path = base / (prefix + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("ZEVBIO_REGISTRY", (path / "registry.db").c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return path;
    }();
}

}  // namespace zev::fuzz
