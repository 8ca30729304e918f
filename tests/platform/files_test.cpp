#include <zevBiometrics/platform/files.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace zev::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own below the system's temporary folder.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("zev_files_" + std::string(info->name()) + "_" +
                                            std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Make(const std::string& name) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "data";
        return path.string();
    }

    fs::path dir_;
};

TEST_F(FilesTest, ExistingFileIsFoundAndDeletedOnce) {
    const std::string path = Make("database.dat");
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(DirectoryExists(path));

    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(DeleteFile(path));
}

TEST_F(FilesTest, DirectoriesAreNotFilesAndAreNotDeleted) {
    const std::string path = dir_.string();
    EXPECT_TRUE(DirectoryExists(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(DeleteFile(path));
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FilesTest, MissingAndEmptyPaths) {
    const std::string missing = (dir_ / "missing" / "x.dat").string();
    for (const std::string& path : {missing, std::string()}) {
        EXPECT_FALSE(FileExists(path)) << path;
        EXPECT_FALSE(DirectoryExists(path)) << path;
        EXPECT_FALSE(DeleteFile(path)) << path;
    }
}

TEST_F(FilesTest, Utf8Names) {
    const std::string path = Make("Datenbank-\xC3\xBC\xE2\x82\xAC.dat");
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(FileExists(path));
}

// Opened by the name as given in UTF-8 (UTF-16 on Windows, never the ANSI code page).
TEST_F(FilesTest, OpenFileByAUtf8Path) {
    const std::string name = "Gesicht-\xC3\xA4\xE2\x82\xAC-\xE9\xA1\x94.pgm";
    const fs::path path = dir_ / PathFromUtf8(name);
    const auto utf8 = path.u8string();
    const std::string given(utf8.begin(), utf8.end());

    std::FILE* written = OpenFile(given, "wb");
    ASSERT_NE(written, nullptr);
    EXPECT_GE(std::fputs("P5", written), 0);
    EXPECT_EQ(std::fclose(written), 0);
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_TRUE(FileExists(given));

    std::FILE* read = OpenFile(given, "rb");
    ASSERT_NE(read, nullptr);
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof(text), read), 2u);
    EXPECT_EQ(std::string(text), "P5");
    EXPECT_EQ(std::fclose(read), 0);

    errno = 0;
    EXPECT_EQ(OpenFile((dir_ / "missing" / "face.pgm").string(), "wb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(OpenFile(std::string("a\0b", 3), "rb"), nullptr);
}

}  // namespace
}  // namespace zev::platform
