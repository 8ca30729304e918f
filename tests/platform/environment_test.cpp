#include <zevBiometrics/platform/environment.h>

#include <gtest/gtest.h>

#include <string>

namespace zev::platform {
namespace {

TEST(Environment, AValueIsSetReadBackAndRemoved) {
    const std::string name = "ZEV_ENVIRONMENT_TEST";
    for (const std::string value : {"plain", "C:\\Temp\\caf\xC3\xA9 \xE2\x82\xAC", "a=b"}) {
        ASSERT_TRUE(SetEnvironmentValue(name, value)) << value;
        EXPECT_EQ(EnvironmentValue(name), value);
    }
    ASSERT_TRUE(UnsetEnvironmentValue(name));
    EXPECT_EQ(EnvironmentValue(name), std::nullopt);
    EXPECT_TRUE(UnsetEnvironmentValue(name));  // nothing to remove is no failure
}

TEST(Environment, ANameThatCannotBeOneIsRefused) {
    for (const auto& name : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
        EXPECT_FALSE(SetEnvironmentValue(name, "x"));
        EXPECT_FALSE(UnsetEnvironmentValue(name));
        EXPECT_EQ(EnvironmentValue(name), std::nullopt);
    }
    EXPECT_FALSE(SetEnvironmentValue("ZEV_ENVIRONMENT_TEST", std::string("a\0b", 3)));
}

TEST(Environment, TheStateFolderEndsInTheNameAsked) {
    const std::string folder = UserStateFolder("zevbio/sim");
#ifdef _WIN32
    EXPECT_TRUE(folder.ends_with("\\zevbio\\sim") || folder.ends_with("zevbio-sim")) << folder;
#else
    EXPECT_TRUE(folder.ends_with("/zevbio/sim") || folder.find("zevbio-sim-") != std::string::npos)
        << folder;
#endif
}

}  // namespace
}  // namespace zev::platform
