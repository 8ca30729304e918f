/*
 * Draws the picture a simulated person leaves on the sensor and packs it into one contiguous
 * sample block. The picture depends only on the identity, through a hash that sets its ring
 * pattern, so the same person gives the same pixels each time. SampleSize and BuildSample share
 * one chain of offsets: the caller asks for the size, provides that many bytes, and has them
 * filled. MalformSample works on a block that is already built, so it has to come last.
 */
#include "simulator/sim_sample.h"

#include <chrono>
#include <cstdint>
#include <cstring>

namespace zev::sim {

namespace {

// Each part starts where the one before it ends, with no padding between them. The assertions
// below stop the build if a record would then be misaligned for readers that point straight into
// the block.
constexpr std::size_t kHeaderOffset = sizeof(WINBIO_BIR);
constexpr std::size_t kStandardOffset = kHeaderOffset + sizeof(WINBIO_BIR_HEADER);
constexpr std::size_t kRecordOffset = kStandardOffset + sizeof(WINBIO_BDB_ANSI_381_HEADER);
constexpr std::size_t kPixelOffset = kRecordOffset + sizeof(WINBIO_BDB_ANSI_381_RECORD);

static_assert(kHeaderOffset % alignof(WINBIO_BIR_HEADER) == 0);
static_assert(kStandardOffset % alignof(WINBIO_BDB_ANSI_381_HEADER) == 0);
static_assert(kRecordOffset % alignof(WINBIO_BDB_ANSI_381_RECORD) == 0);

// "FIR\0" and "010\0": the general header's format identifier and version.
constexpr ULONG kFormatIdentifier = 0x46495200u;
constexpr ULONG kVersionNumber = 0x30313000u;
constexpr USHORT kProductOwner = 0xFFFE;  // a test vendor, not a registered one
constexpr USHORT kProductType = 0x0001;

// A 32-bit FNV-1a hash over the kind and the identifying bytes. The GUID counts only for GUID
// identities, so leftover bytes there do not change an account's picture.
std::uint32_t Seed(const SimIdentity& who) {
    std::uint32_t hash = 2166136261u;
    auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    mix(static_cast<std::uint8_t>(who.kind));
    for (const auto byte : who.sid) {
        mix(byte);
    }
    if (who.kind == SimIdentity::Kind::Guid) {
        for (const auto byte : who.guid) {
            mix(byte);
        }
    }
    return hash;
}

}  // namespace

std::size_t SampleSize(const SampleImage& image) noexcept {
    return kPixelOffset + image.pixels.size();
}

SampleImage ScriptedImage(const SimIdentity& who) {
    SampleImage image;
    image.width = kSampleWidth;
    image.height = kSampleHeight;
    image.pixels.resize(std::size_t{kSampleWidth} * kSampleHeight);
    const std::uint32_t seed = Seed(who);
    // The spacing falls between 3 and 7, so the divisor below is never zero; the phase comes from
    // other bits of the hash and lies between 0 and 15.
    const int spacing = 3 + static_cast<int>(seed % 5);
    const int phase = static_cast<int>((seed >> 8) % 16);
    for (int y = 0; y < kSampleHeight; ++y) {
        for (int x = 0; x < kSampleWidth; ++x) {
            const int dx = x - kSampleWidth / 2;
            const int dy = y - kSampleHeight / 2;
            // Rings follow the squared distance from the centre and so get thinner outwards. With
            // spacing 3 and phase 0, the point 5 pixels right of the centre gives 25 / 24 = 1, odd
            // and dark (64); the corner at -20, -24 gives 976 / 24 = 40, even and light (200).
            const int ring = (dx * dx + dy * dy) / (spacing * 8) + phase;
            image.pixels[static_cast<std::size_t>(y) * kSampleWidth + static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>(ring % 2 == 0 ? 200 : 64);
        }
    }
    return image;
}

LONGLONG FileTimeNow() noexcept {
    using namespace std::chrono;
    constexpr LONGLONG kUnixEpochAsFileTime = 116444736000000000LL;
    const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Nanoseconds become 100-nanosecond steps before the 1601 to 1970 offset is added: one second
    // after the Unix epoch adds 10,000,000.
    return kUnixEpochAsFileTime + static_cast<LONGLONG>(since / 100);
}

void BuildSample(void* dest, WINBIO_BIOMETRIC_TYPE factor, WINBIO_BIOMETRIC_SUBTYPE subFactor,
                 WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags,
                 const SampleImage& image) {
    auto* base = static_cast<unsigned char*>(dest);
    const std::size_t size = SampleSize(image);

    // Each record is filled in a zeroed local and then copied, so fields not set here are zero in
    // the block.
    WINBIO_BIR bir{};
    bir.HeaderBlock = {static_cast<ULONG>(sizeof(WINBIO_BIR_HEADER)),
                       static_cast<ULONG>(kHeaderOffset)};
    // This block covers the general header, the record header and the pixels; RecordLength below
    // has to state the same length.
    bir.StandardDataBlock = {static_cast<ULONG>(size - kStandardOffset),
                             static_cast<ULONG>(kStandardOffset)};
    std::memcpy(base, &bir, sizeof bir);

    WINBIO_BIR_HEADER header{};
    header.ValidFields = static_cast<USHORT>(
        WINBIO_BIR_FIELD_CREATION_DATE | WINBIO_BIR_FIELD_BIOMETRIC_TYPE |
        WINBIO_BIR_FIELD_BIOMETRIC_SUBTYPE | WINBIO_BIR_FIELD_CBEFF_HEADER_VERSION |
        WINBIO_BIR_FIELD_PATRON_HEADER_VERSION | WINBIO_BIR_FIELD_BIOMETRIC_PURPOSE |
        WINBIO_BIR_FIELD_QUALITY | WINBIO_BIR_FIELD_PRODUCT_ID);
    header.HeaderVersion = WINBIO_CBEFF_HEADER_VERSION;
    header.PatronHeaderVersion = WINBIO_PATRON_HEADER_VERSION;
    header.DataFlags = flags;
    header.Type = factor;
    header.Subtype = subFactor;
    header.Purpose = purpose;
    header.DataQuality = 80;
    header.CreationDate.QuadPart = FileTimeNow();
    header.BiometricDataFormat = {WINBIO_ANSI_381_FORMAT_OWNER, WINBIO_ANSI_381_FORMAT_TYPE};
    header.ProductId = {kProductOwner, kProductType};
    std::memcpy(base + kHeaderOffset, &header, sizeof header);

    WINBIO_BDB_ANSI_381_HEADER ansi{};
    ansi.RecordLength = size - kStandardOffset;
    ansi.FormatIdentifier = kFormatIdentifier;
    ansi.VersionNumber = kVersionNumber;
    ansi.ProductId = {kProductOwner, kProductType};
    ansi.CaptureDeviceId = 1;
    ansi.ImageAcquisitionLevel = WINBIO_ANSI_381_IMG_ACQ_LEVEL_31;
    ansi.HorizontalScanResolution = 500;
    ansi.VerticalScanResolution = 500;
    ansi.HorizontalImageResolution = 500;
    ansi.VerticalImageResolution = 500;
    ansi.ElementCount = 1;
    ansi.ScaleUnits = WINBIO_ANSI_381_PIXELS_PER_INCH;
    ansi.PixelDepth = 8;
    ansi.ImageCompressionAlg = WINBIO_ANSI_381_IMG_UNCOMPRESSED;
    std::memcpy(base + kStandardOffset, &ansi, sizeof ansi);

    WINBIO_BDB_ANSI_381_RECORD record{};
    // Counts the record header and its pixels but not the general header, so it is smaller than
    // RecordLength.
    record.BlockLength =
        static_cast<ULONG>(sizeof(WINBIO_BDB_ANSI_381_RECORD) + image.pixels.size());
    record.HorizontalLineLength = image.width;
    record.VerticalLineLength = image.height;
    record.Position = subFactor;
    record.CountOfViews = 1;
    record.ViewNumber = 1;
    record.ImageQuality = 80;
    record.ImpressionType = WINBIO_ANSI_381_IMP_TYPE_LIVE_SCAN_PLAIN;
    std::memcpy(base + kRecordOffset, &record, sizeof record);

    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!image.pixels.empty()) {
        std::memcpy(base + kPixelOffset, image.pixels.data(), image.pixels.size());
    }
}

void MalformSample(void* dest, std::size_t size) noexcept {
    WINBIO_BIR bir{};
    std::memcpy(&bir, dest, sizeof bir);
    // An offset equal to the size points at the first byte after the block. The length field and
    // the data stay as built, so only a reader that checks the offset notices.
    bir.StandardDataBlock.Offset = static_cast<ULONG>(size);
    std::memcpy(dest, &bir, sizeof bir);
}

}  // namespace zev::sim
