// The samples the simulated sensor captures: one block holding a WINBIO_BIR, its header and
// a standard data block in the ANSI INCITS 381 layout (general header, one image record
// header, the pixels of a grey image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zevBiometrics/winbio/zevBiometrics_WinBio_Types.h>
#include "simulator/sim_script.h"

namespace zev::sim {

inline constexpr USHORT kSampleWidth = 40;
inline constexpr USHORT kSampleHeight = 48;

// The grey picture a sample carries, row by row.
struct SampleImage {
    USHORT width = 0;
    USHORT height = 0;
    std::vector<std::uint8_t> pixels;
};

// What a scripted sample of who shows: rings whose spacing and phase depend on who, so two
// people give two images.
[[nodiscard]] SampleImage ScriptedImage(const SimIdentity& who);

// Bytes of the sample block of an image.
[[nodiscard]] std::size_t SampleSize(const SampleImage& image) noexcept;

// Writes a sample of the image into dest, which holds SampleSize(image) zeroed bytes aligned
// for the records.
void BuildSample(void* dest, WINBIO_BIOMETRIC_TYPE factor, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                 WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, const SampleImage& image);

// Moves the standard data block of a built sample of size bytes past its end, as a faulty
// sensor adapter might hand it out.
void MalformSample(void* dest, std::size_t size) noexcept;

// The time in the framework's form: 100-nanosecond intervals since 1601-01-01 UTC.
[[nodiscard]] LONGLONG FileTimeNow() noexcept;

}  // namespace zev::sim
