/*
 * Checks the exception class, the numbered errors with their message templates, the version macros
 * and the component class, each in a test that shares no state with the others. Errors are
 * exercised as a caller meets them: thrown as the derived type, caught through the base reference,
 * then inspected for message and code.
 */
#include <zevBiometrics/common/zevBiometrics_Classes.h>

#include <gtest/gtest.h>

#include <typeinfo>

namespace zev {
namespace {

TEST(TzevBiometricsExceptionTest, KeepsMessageAndCodeAndIsCaughtAsException) {
    try {
        throw TzevBiometricsException(
            "The biometric sample does not match the specified identity or sub-factor.",
            static_cast<std::int32_t>(0x80098005u));
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(),
                  "The biometric sample does not match the specified identity or sub-factor.");
        // The code is reachable only through the derived type. The assertion below ends the test
        // on a failed cast, before the null pointer is used.
        const auto* biometrics = dynamic_cast<const TzevBiometricsException*>(&e);
        ASSERT_NE(biometrics, nullptr);
        // 0x80098005 is 2148106245 unsigned; less 4294967296 it gives this signed value.
        EXPECT_EQ(biometrics->Code(), -2146861051);
        // Stricter than the cast, which a class derived further would also pass.
        EXPECT_EQ(typeid(e), typeid(TzevBiometricsException));
    }
}

TEST(TzevBiometricsExceptionTest, LibraryNumbersAndMessages) {
    EXPECT_EQ(kErrSensorNotFound, 0);
    EXPECT_EQ(kErrRegistryNotWritable, 5000);
    EXPECT_EQ(kErrStorageSensorNotFound, 5001);
    EXPECT_EQ(kErrDatabaseNotFound, 5002);
    EXPECT_EQ(kErrDatabaseAlreadyExists, 5004);
    EXPECT_EQ(kErrClientRegistryNotWritable, 5005);

    EXPECT_STREQ(kSensorNotFound, "Sensor not found!.");
    EXPECT_STREQ(kRegistryNotWritable,
                 "Unable to write to registry. Your application does NOT have Administrator "
                 "level privileges.");
    const std::string id = "{00000000-0000-0000-0000-000000000000}";
    EXPECT_EQ(Format(kDatabaseNotFound, {id}),
              "Database not found: {00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(Format(kDatabaseAlreadyExists, {id}),
              "Database already exists: {00000000-0000-0000-0000-000000000000}");
}

// The project's version, the one source of every version text, is the system's own "1.5.0.0".
TEST(TzevBiometricsComponentTest, TheVersionIsTheSystemsOwnText) {
    EXPECT_STREQ(ZEVBIOMETRICS_VERSION, "1.5.0.0");
    // The numbers are separate macros, so a version bump must change them together with the text.
    EXPECT_EQ(ZEVBIOMETRICS_VERSION_MAJOR, 1);
    EXPECT_EQ(ZEVBIOMETRICS_VERSION_MINOR, 5);
    EXPECT_EQ(ZEVBIOMETRICS_VERSION_PATCH, 0);
    EXPECT_EQ(ZEVBIOMETRICS_VERSION_TWEAK, 0);
}

TEST(TzevBiometricsComponentTest, VersionAndOwnership) {
    TComponent owner(nullptr);
    // No delete may follow: the owner, a local, destroys the component at scope end.
    auto* component = new TzevBiometrics_Component(&owner);
    EXPECT_EQ(component->Version(), ZEVBIOMETRICS_VERSION);
    EXPECT_EQ(component->Owner(), &owner);
    EXPECT_EQ(component->ClassName(), "TzevBiometrics_Component");
    ASSERT_EQ(owner.ComponentCount(), 1u);
    EXPECT_EQ(owner.Components(0), component);
    // The owner frees it; ASan reports a leak otherwise.
}

}  // namespace
}  // namespace zev
