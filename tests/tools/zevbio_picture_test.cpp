#include "zevbio_picture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "platform/vcl.h"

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
        std::string pattern = (fs::temp_directory_path() / "zevbio-picture-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FFolder = pattern;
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
         "Cannot write '" + (existing / "face.pgm").string() + "': Not a directory"},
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

}  // namespace
}  // namespace zev
