// The samples the simulated sensor captures: one block holding a WINBIO_BIR, its header and
// a standard data block in the ANSI INCITS 381 layout (general header, one image record
// header, the pixels of a small grey image).
#pragma once

#include <cstddef>

#include "simulator/sim_script.h"
#include "winbio/zevBiometrics_WinBio_Types.h"

namespace zev::sim {

inline constexpr USHORT kSampleWidth = 40;
inline constexpr USHORT kSampleHeight = 48;

// Bytes of one sample block.
[[nodiscard]] std::size_t SampleSize() noexcept;

// Writes a sample of who into dest, which holds SampleSize() zeroed bytes aligned for the
// records. The pixels depend on who, so two people give two images.
void BuildSample(void* dest, WINBIO_BIOMETRIC_TYPE factor, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                 WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags, const SimIdentity& who);

// Moves the standard data block of a built sample past the sample's end, as a faulty sensor
// adapter might hand it out.
void MalformSample(void* dest) noexcept;

// The time in the framework's form: 100-nanosecond intervals since 1601-01-01 UTC.
[[nodiscard]] LONGLONG FileTimeNow() noexcept;

}  // namespace zev::sim
