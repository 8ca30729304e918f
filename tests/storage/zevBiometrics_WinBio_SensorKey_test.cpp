/*
 * Checks how one sensor configuration record is filled from a registry key. The fixture writes a
 * configuration into a temporary registry, reopens it for reading and passes it to the record's
 * Read, which fills six fields from values of fixed names. Names must match exactly, absent values
 * leave their fields alone, and a value of the wrong type or a malformed database id raises. The
 * database id is stored bare and gains its braces when read.
 */
#include <zevBiometrics/storage/zevBiometrics_WinBio_SensorKey.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include <zevBiometrics/common/zevBiometrics_Utils.h>
#include <zevBiometrics/platform/registry.h>
#include <zevBiometrics/platform/vcl.h>
#include "temp_registry.h"

namespace zev {
namespace {

using platform::RegistryKey;
using platform::RegistryType;

constexpr const char* kConfiguration = "System\\CurrentControlSet\\Enum\\X\\Configurations\\0";
constexpr const char* kBareId = "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90";
constexpr const char* kBracedId = "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}";

class SensorKeyTest : public ::testing::Test {
protected:
    // Writes a fresh configuration with aFill, then reads it into aRecord.
    void ReadInto(TzevWinBio_SensorKey& aRecord, const std::function<void(RegistryKey&)>& aFill) {
        // Tests call this in a loop, so values written by an earlier case must go first; otherwise
        // they would be read again.
        platform::DeleteKeyTree(kConfiguration);
        {
            // The scope closes the writing key before the configuration is opened for reading.
            RegistryKey key;
            ASSERT_EQ(platform::OpenOrCreateKey(kConfiguration, key), platform::RegistryStatus::Ok);
            aFill(key);
        }
        RegistryKey key;
        // A failed assertion leaves only this helper, so the caller would go on with a record that
        // was not read.
        ASSERT_EQ(platform::OpenKey(kConfiguration, platform::RegistryAccess::Read, key),
                  platform::RegistryStatus::Ok);
        // Exceptions from Read pass through to the caller, which the tests for wrong types and bad
        // ids depend on.
        aRecord.Read(key);
    }

    testing::TempRegistry registry_;
};

TEST_F(SensorKeyTest, AFreshRecordIsEmpty) {
    const TzevWinBio_SensorKey record;
    EXPECT_EQ(record.SensorMode, TzevWinBio_SensorMode::SensorMode_Unknown);
    EXPECT_EQ(record.SystemSensor, 0);
    // An unset id reads as the all-zero GUID, not as empty text.
    EXPECT_EQ(record.DatabaseIdText(), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(record.SensorAdapterBinary, "");
    EXPECT_EQ(record.EngineAdapterBinary, "");
    EXPECT_EQ(record.StorageAdapterBinary, "");
}

TEST_F(SensorKeyTest, ReadsEverySixValues) {
    TzevWinBio_SensorKey record;
    ReadInto(record, [](RegistryKey& key) {
        key.WriteString("DatabaseId", kBareId);
        key.WriteString("EngineAdapterBinary", "EngineAdapter.DLL");
        key.WriteExpandString("SensorAdapterBinary", "%WINDIR%\\Sensor.DLL");
        key.WriteDWord("SensorMode", 1);
        key.WriteString("StorageAdapterBinary", "");
        // All 32 bits set come back as -1, because the field is signed.
        key.WriteDWord("SystemSensor", 0xFFFFFFFFu);
        key.WriteString("Other", "skipped");
    });
    EXPECT_EQ(record.DatabaseIdText(), kBracedId);
    EXPECT_EQ(record.EngineAdapterBinary, "EngineAdapter.DLL");
    EXPECT_EQ(record.SensorAdapterBinary, "%WINDIR%\\Sensor.DLL");  // not expanded
    EXPECT_EQ(record.SensorMode, TzevWinBio_SensorMode::SensorMode_Basic);
    EXPECT_EQ(record.StorageAdapterBinary, "");
    EXPECT_EQ(record.SystemSensor, -1);
}

// The reader compares value names exactly: each of these differs from the expected name only in
// case and is passed over as if absent, leaving the default in its field.
TEST_F(SensorKeyTest, NamesThatDifferInCaseAreNotRead) {
    TzevWinBio_SensorKey record;
    ReadInto(record, [](RegistryKey& key) {
        key.WriteDWord("sensormode", 3);
        key.WriteString("DATABASEID", kBareId);
        key.WriteString("engineAdapterBinary", "x");
    });
    EXPECT_EQ(record.SensorMode, TzevWinBio_SensorMode::SensorMode_Unknown);
    EXPECT_EQ(record.DatabaseIdText(), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(record.EngineAdapterBinary, "");
}

TEST_F(SensorKeyTest, AbsentValuesLeaveTheirFieldsAsTheyWere) {
    TzevWinBio_SensorKey record;
    // Fields are filled beforehand because Read does not clear the record. Whoever reuses one
    // record for several keys carries over the values that the next key lacks.
    record.EngineAdapterBinary = "kept";
    record.DatabaseId = TextToGuid(kBracedId);
    ReadInto(record, [](RegistryKey& key) { key.WriteDWord("SensorMode", 2); });
    EXPECT_EQ(record.EngineAdapterBinary, "kept");
    EXPECT_EQ(record.DatabaseIdText(), kBracedId);
    EXPECT_EQ(record.SensorMode, TzevWinBio_SensorMode::SensorMode_Advanced);
}

// A number that fits a byte is held even without an enumerator, such as 4 or 255. A larger one
// becomes 0 and is not cut to its low byte: 0xFFFFFFFF would give 255 if it were, but 0 is held.
TEST_F(SensorKeyTest, ModesWithoutAnEnumerator) {
    const struct {
        std::uint32_t stored;
        std::uint8_t held;
    } cases[] = {{4, 4}, {5, 5}, {255, 255}, {256, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        TzevWinBio_SensorKey record;
        ReadInto(record, [&c](RegistryKey& key) { key.WriteDWord("SensorMode", c.stored); });
        EXPECT_EQ(static_cast<std::uint8_t>(record.SensorMode), c.held) << c.stored;
    }
}

TEST_F(SensorKeyTest, AValueOfTheWrongTypeRaises) {
    const struct {
        const char* name;
        RegistryType type;
    } cases[] = {
        {"SensorMode", RegistryType::String},
        {"SystemSensor", RegistryType::Binary},
        {"DatabaseId", RegistryType::DWord},
        {"EngineAdapterBinary", RegistryType::DWord},
        {"SensorAdapterBinary", RegistryType::Binary},
        {"StorageAdapterBinary", RegistryType::DWord},
    };
    for (const auto& c : cases) {
        TzevWinBio_SensorKey record;
        try {
            ReadInto(record, [&c](RegistryKey& key) {
                // The same four bytes are stored under each type, so the declared type alone
                // decides the refusal.
                key.WriteValue(c.name, {c.type, {1, 0, 0, 0}});
            });
            ADD_FAILURE() << "no exception for " << c.name;
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message(), std::string("Invalid data type for '") + c.name + "'");
        }
    }
}

// Read puts braces around the stored text before parsing it. A bare id becomes valid that way, a
// braced one turns into "{{...}}" and fails, and an empty one fails as "{}". The messages quote
// the text with the added braces.
TEST_F(SensorKeyTest, ADatabaseIdThatIsNotABareGuidRaises) {
    const struct {
        std::string stored;
        std::string message;
    } cases[] = {
        {kBracedId, std::string("'{") + kBracedId + "}' is not a valid GUID value"},
        {"not a guid", "'{not a guid}' is not a valid GUID value"},
        {"", "'{}' is not a valid GUID value"},
    };
    for (const auto& c : cases) {
        TzevWinBio_SensorKey record;
        try {
            ReadInto(record, [&c](RegistryKey& key) { key.WriteString("DatabaseId", c.stored); });
            ADD_FAILURE() << "no exception for " << c.stored;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

}  // namespace
}  // namespace zev
