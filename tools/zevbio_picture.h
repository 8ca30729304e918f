// The grey picture of a captured sample, taken from its ANSI INCITS 381 record, and its
// binary PGM file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>

namespace zev {

struct TzevBioPicture {
    std::uint16_t Width = 0;
    std::uint16_t Height = 0;
    std::vector<std::uint8_t> Pixels;  // row by row, one byte each
};

// Copies the picture out of the views OnCaptureSample hands over. The pixels are read only
// within the standard data block, whose size the client has checked against the sample: a
// record whose image would reach past the block, or that is not uncompressed 8-bit grey, is
// refused with EConvertError.
[[nodiscard]] TzevBioPicture PictureOfSample(const WINBIO_BIR& aSample,
                                             const WINBIO_BDB_ANSI_381_HEADER& aAnsiBdbHeader,
                                             const WINBIO_BDB_ANSI_381_RECORD& aAnsiBdbRecord,
                                             const std::uint8_t* aFirstPixel);

// The binary PGM form: "P5", the size, 255, then the pixels.
[[nodiscard]] std::string PgmBytes(const TzevBioPicture& aPicture);

// Writes the PGM form into the file at aPath: created new (0600), or a regular file of the
// user's that is there, emptied and set to 0600; never through a symbolic link. Raises
// Exception when aPath is anything else or the file cannot be written.
void WritePgm(const std::string& aPath, const TzevBioPicture& aPicture);

// Raises what WritePgm would when the file at aPath cannot be created or opened for writing; a
// file that is there keeps its content, and none is left behind where there was none.
void CheckPgmWritable(const std::string& aPath);

}  // namespace zev
