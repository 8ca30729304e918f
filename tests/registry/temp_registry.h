// A registry store of the test's own: a fresh folder below the system's temporary folder, named
// to ZEVBIO_REGISTRY for the test's lifetime.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zev::testing {

class TempRegistry {
public:
    TempRegistry() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = info != nullptr ? info->name() : "registry";
        FFolder = std::filesystem::temp_directory_path() /
                  ("zev_reg_" + name + "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(FFolder);
        UseStore(Store());
    }
    ~TempRegistry() {
        ::unsetenv("ZEVBIO_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    [[nodiscard]] const std::filesystem::path& Folder() const { return FFolder; }
    [[nodiscard]] std::string Store() const { return (FFolder / "registry.db").string(); }

    // Points the registry at another file (one that may not exist or cannot be made).
    static void UseStore(const std::string& aPath) {
        ::setenv("ZEVBIO_REGISTRY", aPath.c_str(), 1);
    }

private:
    std::filesystem::path FFolder;
};

}  // namespace zev::testing
