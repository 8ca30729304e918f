// The registry tests' base: a registry of the test's own (temp_registry.h) and the helpers that
// open, create and list its keys, failing the test when the registry refuses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/platform/registry.h>
#include "temp_registry.h"

namespace zev::testing {

class RegistryFixture : public ::testing::Test {
protected:
    static platform::RegistryKey Create(const std::string& aPath) {
        platform::RegistryKey key;
        EXPECT_EQ(platform::OpenOrCreateKey(aPath, key), platform::RegistryStatus::Ok) << aPath;
        return key;
    }
    static platform::RegistryKey Open(
        const std::string& aPath,
        platform::RegistryAccess aAccess = platform::RegistryAccess::Read) {
        platform::RegistryKey key;
        EXPECT_EQ(platform::OpenKey(aPath, aAccess, key), platform::RegistryStatus::Ok) << aPath;
        return key;
    }
    // Every key and value below aPath, one line each, sorted (the system lists values in an
    // order of its own).
    static std::vector<std::string> Dump(const std::string& aPath = "") {
        std::vector<std::string> lines;
        DumpInto(aPath, lines);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    TempRegistry registry_;

private:
    static void DumpInto(const std::string& aPath, std::vector<std::string>& aLines) {
        platform::RegistryKey key;
        if (platform::OpenKey(aPath, platform::RegistryAccess::Read, key) !=
            platform::RegistryStatus::Ok) {
            return;
        }
        aLines.push_back(aPath);
        for (const std::string& name : key.ValueNames()) {
            const auto value = key.ReadValue(name);
            std::string line = aPath + " : " + name + " =";
            if (value) {
                line += " " + std::to_string(static_cast<int>(value->Type)) + ":";
                for (const std::uint8_t byte : value->Data) {
                    line += " " + std::to_string(byte);
                }
            }
            aLines.push_back(line);
        }
        for (const std::string& name : key.SubKeyNames()) {
            DumpInto(aPath.empty() ? name : aPath + "\\" + name, aLines);
        }
    }
};

}  // namespace zev::testing
