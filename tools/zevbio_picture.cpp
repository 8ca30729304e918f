#include "zevbio_picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <zevBiometrics/platform/atomic_file.h>
#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/vcl.h>

namespace zev {

namespace {

// The two ANSI records that precede the pixels within the standard data block.
constexpr std::uint64_t kAnsiRecordsSize =
    sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);
constexpr UCHAR kGreyDepth = 8;

struct FileCloser {
    void operator()(std::FILE* aFile) const noexcept { std::fclose(aFile); }
};

[[noreturn]] void CannotWrite(const std::string& aPath, int aError) {
    throw Exception("Cannot write '" + aPath + "': " + std::generic_category().message(aError));
}

}  // namespace

TzevBioPicture PictureOfSample(const WINBIO_BIR& aSample,
                               const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
                               const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord,
                               const std::uint8_t* aFirstPixel) {
    TzevBioPicture picture;
    picture.Width = aAnsiBdbRecord.HorizontalLineLength;
    picture.Height = aAnsiBdbRecord.VerticalLineLength;
    const std::string size = std::to_string(picture.Width) + " x " + std::to_string(picture.Height);
    if (aAnsiBdbHeader.PixelDepth != kGreyDepth ||
        aAnsiBdbHeader.ImageCompressionAlg != WINBIO_ANSI_381_IMG_UNCOMPRESSED) {
        throw EConvertError("The captured " + size + " image is not uncompressed 8-bit grey");
    }
    const std::uint64_t count = std::uint64_t{picture.Width} * picture.Height;
    const std::uint64_t block = aSample.StandardDataBlock.Size;
    if (count == 0 || aFirstPixel == nullptr || block < kAnsiRecordsSize ||
        count > block - kAnsiRecordsSize) {
        throw EConvertError("The captured sample holds no " + size + " image");
    }
    picture.Pixels.assign(aFirstPixel, aFirstPixel + count);
    return picture;
}

std::string PgmBytes(const TzevBioPicture& aPicture) {
    std::string bytes =
        "P5\n" + std::to_string(aPicture.Width) + " " + std::to_string(aPicture.Height) + "\n255\n";
    bytes.append(aPicture.Pixels.begin(), aPicture.Pixels.end());
    return bytes;
}

namespace {

// The picture's file, opened as WritePgm writes it (created 0600, or the user's own regular
// file), with the reason in words when it cannot be.
std::unique_ptr<std::FILE, FileCloser> OpenPicture(const std::string& aPath, bool aTruncate,
                                                   bool& aCreated) {
    errno = 0;
    platform::PrivateFileRefusal refusal = platform::PrivateFileRefusal::None;
    std::unique_ptr<std::FILE, FileCloser> file(
        platform::OpenPrivateFile(aPath, aTruncate, &aCreated, &refusal));
    if (file) {
        return file;
    }
    const int error = errno;
    std::error_code ec;
    switch (refusal) {
        case platform::PrivateFileRefusal::Link:
            throw Exception("Cannot write '" + aPath + "': it is a symbolic link");
        case platform::PrivateFileRefusal::NotRegular:
            if (std::filesystem::is_directory(platform::PathFromUtf8(aPath), ec)) {
                throw Exception("Cannot write '" + aPath + "': it is a directory");
            }
            throw Exception("Cannot write '" + aPath + "': it is not a regular file");
        case platform::PrivateFileRefusal::OthersFile:
            throw Exception("Cannot write '" + aPath + "': it belongs to another user");
        case platform::PrivateFileRefusal::None:
            break;
    }
    // Windows refuses to open a folder as a file with "access denied", not EISDIR.
    if (error == EISDIR ||
        (error == EACCES && std::filesystem::is_directory(platform::PathFromUtf8(aPath), ec))) {
        throw Exception("Cannot write '" + aPath + "': it is a directory");
    }
    CannotWrite(aPath, error);
}

}  // namespace

void CheckPgmWritable(const std::string& aPath) {
    // Opened as the write will open it, without emptying a file that is there.
    bool created = false;
    OpenPicture(aPath, false, created).reset();
    if (created) {
        std::error_code ec;
        std::filesystem::remove(platform::PathFromUtf8(aPath), ec);
    }
}

void WritePgm(const std::string& aPath, const TzevBioPicture& aPicture) {
    const std::string bytes = PgmBytes(aPicture);
    // A face is as private as a template; and a link planted in the picture's place, or a
    // file of someone else's there, would send the write where they chose.
    bool created = false;
    std::unique_ptr<std::FILE, FileCloser> file = OpenPicture(aPath, true, created);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
        std::fflush(file.get()) != 0) {
        CannotWrite(aPath, errno);
    }
    if (std::fclose(file.release()) != 0) {
        CannotWrite(aPath, errno);
    }
}

}  // namespace zev
