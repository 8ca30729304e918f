#include <zevBiometrics/platform/atomic_file.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zev::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A fresh folder of the test's own below the system's temporary folder.
class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("zev_atomic_" + std::string(info->name()) + "_" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(AtomicFileTest, AWriteReplacesTheFileWholeAndMakesItsFolders) {
    const std::string path = (dir_ / "a" / "b" / "db.dat").string();
    std::string content;
    EXPECT_EQ(ReadWholeFile(path, content), ReadResult::Missing);
    std::string error;
    for (const std::string text : {"first", "second, longer", ""}) {
        ASSERT_TRUE(WriteFileAtomically(path, text, error)) << error;
        ASSERT_EQ(ReadWholeFile(path, content), ReadResult::Ok);
        EXPECT_EQ(content, text);
    }
    // Only the file: no temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "a" / "b")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(ReadWholeFile(dir_.string(), content), ReadResult::Unreadable);  // a folder
}

TEST_F(AtomicFileTest, ALockExcludesASecondHolderUntilItGoes) {
    const std::string path = (dir_ / "new" / "db.dat").string();
    {
        const FileLock first(path, milliseconds(0));
        ASSERT_EQ(first.Result(), FileLock::State::Held) << first.Error();
        const FileLock second(path, milliseconds(20));
        EXPECT_EQ(second.Result(), FileLock::State::Busy);
        EXPECT_NE(second.Error().find(FileLock::LockPath(path)), std::string::npos)
            << second.Error();
    }
    const FileLock again(path, milliseconds(0));
    EXPECT_EQ(again.Result(), FileLock::State::Held) << again.Error();
}

TEST_F(AtomicFileTest, ADatabaseFileIsOnlyOneInTheFolderGiven) {
    const fs::path data = dir_ / "data";
    const fs::path other = dir_ / "other";
    fs::create_directories(data);
    fs::create_directories(other);
    const std::string database = std::string(kDatabaseSignature) + "1\n";
    std::ofstream(data / "db.DAT") << database;
    std::ofstream(other / "db.DAT") << database;
    EXPECT_TRUE(IsDatabaseFileIn((data / "db.DAT").string(), data.string()));
    // The same folder by another spelling.
    EXPECT_TRUE(
        IsDatabaseFileIn((data / "." / "db.DAT").string(), (other / ".." / "data").string()));
    EXPECT_FALSE(IsDatabaseFileIn((other / "db.DAT").string(), data.string()));
    EXPECT_FALSE(IsDatabaseFileIn((data / "missing.DAT").string(), data.string()));
    EXPECT_FALSE(IsDatabaseFileIn(data.string(), dir_.string()));  // a folder
    EXPECT_FALSE(IsDatabaseFileIn("", data.string()));
}

}  // namespace
}  // namespace zev::platform
