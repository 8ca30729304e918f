#include "zevbio_picture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include "other_user.h"
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <zevBiometrics/platform/vcl.h>

namespace zev {
namespace {

namespace fs = std::filesystem;

constexpr ULONG kRecords = sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);

// The views of a 3 x 2 grey sample whose standard data block is aBlockSize bytes long.
struct Sample {
    explicit Sample(ULONG aBlockSize = kRecords + 6) {
        bir.StandardDataBlock.Size = aBlockSize;
        header.PixelDepth = 8;
        header.ImageCompressionAlg = WINBIO_ANSI_381_IMG_UNCOMPRESSED;
        record.HorizontalLineLength = 3;
        record.VerticalLineLength = 2;
    }
    TzevBioPicture Picture() const { return PictureOfSample(bir, header, record, pixels.data()); }

    WINBIO_BIR bir{};
    WINBIO_BDB_ANSI_381_HEADER header{};
    WINBIO_BDB_ANSI_381_RECORD record{};
    std::vector<std::uint8_t> pixels{0, 1, 2, 253, 254, 255, 99};
};

TEST(ZevbioPictureTest, ThePixelsOfTheRecordAndNoMore) {
    const TzevBioPicture picture = Sample().Picture();
    EXPECT_EQ(picture.Width, 3);
    EXPECT_EQ(picture.Height, 2);
    EXPECT_EQ(picture.Pixels, (std::vector<std::uint8_t>{0, 1, 2, 253, 254, 255}));
    EXPECT_EQ(PgmBytes(picture), std::string("P5\n3 2\n255\n\x00\x01\x02\xfd\xfe\xff", 17));
}

TEST(ZevbioPictureTest, RecordsThatAreNoGreyImageWithinTheBlockAreRefused) {
    struct Case {
        const char* name;
        Sample sample;
    };
    std::vector<Case> cases;
    cases.push_back({"image one byte past the block", Sample(kRecords + 5)});
    cases.push_back({"block smaller than its records", Sample(kRecords - 1)});
    cases.push_back({"empty block", Sample(0)});
    Sample wide;
    wide.record.HorizontalLineLength = 0xFFFF;
    wide.record.VerticalLineLength = 0xFFFF;
    cases.push_back({"huge image", wide});
    Sample empty;
    empty.record.VerticalLineLength = 0;
    cases.push_back({"no pixel", empty});
    Sample deep;
    deep.header.PixelDepth = 16;
    cases.push_back({"16-bit pixels", deep});
    Sample compressed;
    compressed.header.ImageCompressionAlg = 2;
    cases.push_back({"compressed", compressed});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)c.sample.Picture(), EConvertError);
    }
}

class ZevbioPictureFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        for (int tries = 0; tries < 100 && FFolder.empty(); ++tries) {
            const fs::path folder =
                fs::temp_directory_path() / ("zevbio-picture-" + std::to_string(random()));
            std::error_code ec;
            if (fs::create_directory(folder, ec)) {
                FFolder = folder;
            }
        }
        ASSERT_FALSE(FFolder.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }
    static std::string Read(const fs::path& aPath) {
        std::ifstream in(aPath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path FFolder;
};

TEST_F(ZevbioPictureFileTest, WritesOnlyTheGivenFileAndTruncatesIt) {
    const fs::path path = FFolder / "face.pgm";
    std::ofstream(path) << std::string(100, 'x');
    const TzevBioPicture picture = Sample().Picture();
    WritePgm(path.string(), picture);
    EXPECT_EQ(Read(path), PgmBytes(picture));
    EXPECT_EQ(std::distance(fs::directory_iterator(FFolder), fs::directory_iterator()), 1);
}

TEST_F(ZevbioPictureFileTest, RefusesADirectoryAndAMissingFolder) {
    const TzevBioPicture picture = Sample().Picture();
    try {
        WritePgm(FFolder.string(), picture);
        ADD_FAILURE() << "a directory was written";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Cannot write '" + FFolder.string() + "': it is a directory");
    }
    const fs::path missing = FFolder / "missing" / "face.pgm";
    try {
        WritePgm(missing.string(), picture);
        ADD_FAILURE() << "a missing folder was made";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(),
                  "Cannot write '" + missing.string() + "': No such file or directory");
    }
    EXPECT_TRUE(fs::is_directory(FFolder));
    EXPECT_FALSE(fs::exists(FFolder / "missing"));
}

// What the system says of a path through a file.
#ifdef _WIN32
constexpr const char* kNotAFolder = "No such file or directory";
#else
constexpr const char* kNotAFolder = "Not a directory";
#endif

// Checked before anything is captured: a file that is there stays as it was, none is made.
TEST_F(ZevbioPictureFileTest, AWritableFileIsCheckedWithoutChangingAnything) {
    const fs::path existing = FFolder / "old.pgm";
    std::ofstream(existing) << "old picture";
    const auto written = fs::last_write_time(existing);
    CheckPgmWritable(existing.string());
    EXPECT_EQ(Read(existing), "old picture");
    EXPECT_EQ(fs::last_write_time(existing), written);

    CheckPgmWritable((FFolder / "new.pgm").string());
    EXPECT_FALSE(fs::exists(FFolder / "new.pgm"));

    const struct {
        fs::path path;
        std::string message;
    } refused[] = {
        {FFolder, "Cannot write '" + FFolder.string() + "': it is a directory"},
        {FFolder / "missing" / "face.pgm", "Cannot write '" +
                                               (FFolder / "missing" / "face.pgm").string() +
                                               "': No such file or directory"},
        {existing / "face.pgm",
         "Cannot write '" + (existing / "face.pgm").string() + "': " + kNotAFolder},
    };
    for (const auto& c : refused) {
        try {
            CheckPgmWritable(c.path.string());
            ADD_FAILURE() << c.path << " passed";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), c.message);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(FFolder), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// A face is private like a template, and a link planted in the picture's place is refused
// rather than followed to a file of someone else's choosing.
TEST_F(ZevbioPictureFileTest, APictureIsPrivateAndNeverWrittenThroughALink) {
    const TzevBioPicture picture = Sample().Picture();
    const fs::path path = FFolder / "face.pgm";
    const mode_t old = ::umask(0);
    WritePgm(path.string(), picture);
    ::umask(old);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path victim = FFolder / "victim";
    std::ofstream(victim) << "keep";
    const fs::path link = FFolder / "link.pgm";
    fs::create_symlink(victim, link);
    const fs::path dangling = FFolder / "dangling.pgm";
    fs::create_symlink(FFolder / "created", dangling);
    for (const fs::path& planted : {link, dangling}) {
        SCOPED_TRACE(planted);
        try {
            CheckPgmWritable(planted.string());
            ADD_FAILURE() << "a link passed the check";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(),
                      "Cannot write '" + planted.string() + "': it is a symbolic link");
        }
        EXPECT_THROW(WritePgm(planted.string(), picture), Exception);
    }
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(fs::exists(FFolder / "created"));
}

// A picture that is there keeps no wider mode than a new one; a pipe or another user's file in
// its place is refused on what was opened, not on a look taken before.
TEST_F(ZevbioPictureFileTest, AnExistingPictureBecomesPrivateAndOnlyTheUsersOwnIsWritten) {
    const TzevBioPicture picture = Sample().Picture();
    const fs::path old = FFolder / "old.pgm";
    std::ofstream(old) << "old picture";
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    WritePgm(old.string(), picture);
    EXPECT_EQ(Read(old), PgmBytes(picture));
    EXPECT_EQ(fs::status(old).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const fs::path pipe = FFolder / "pipe.pgm";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const bool write : {false, true}) {
        try {
            write ? WritePgm(pipe.string(), picture) : CheckPgmWritable(pipe.string());
            ADD_FAILURE() << "a pipe was taken for the picture";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(),
                      "Cannot write '" + pipe.string() + "': it is not a regular file");
        }
    }

    if (const std::string why = test::OtherUserUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Planted by another user in a folder both may write (root's sticky folder, as /tmp is).
    ASSERT_EQ(::chmod(FFolder.c_str(), 01777), 0);
    const fs::path planted = FFolder / "planted.pgm";
    ASSERT_EQ(test::RunAsOtherUser([&] {
                  std::ofstream(planted) << "theirs";
                  return fs::exists(planted) && ::chmod(planted.c_str(), 0666) == 0 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(::chmod(FFolder.c_str(), 0700), 0);
    for (const bool write : {false, true}) {
        try {
            write ? WritePgm(planted.string(), picture) : CheckPgmWritable(planted.string());
            ADD_FAILURE() << "another user's file was taken for the picture";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(),
                      "Cannot write '" + planted.string() + "': it belongs to another user");
        }
    }
    EXPECT_EQ(Read(planted), "theirs");
}
#endif

// The name is UTF-8 and reaches the system as such (UTF-16 on Windows), not in a code page.
TEST_F(ZevbioPictureFileTest, ANameBeyondAsciiIsTheFileWritten) {
    const std::string name = "Gesicht \xC3\xA4\xE2\x82\xAC \xE9\xA1\x94.pgm";  // ä € 顔
    const fs::path path = FFolder / fs::path(std::u8string(name.begin(), name.end()));
    const auto utf8 = path.u8string();
    const std::string given(utf8.begin(), utf8.end());
    const TzevBioPicture picture = Sample().Picture();
    CheckPgmWritable(given);
    EXPECT_FALSE(fs::exists(path));
    WritePgm(given, picture);
    EXPECT_EQ(Read(path), PgmBytes(picture));
    EXPECT_EQ(std::distance(fs::directory_iterator(FFolder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zev
