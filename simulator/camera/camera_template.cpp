/*
 * Compares face histograms and turns templates into text and back. The text is a prefix followed
 * by the base64 form of all histograms, one after another, and decoding refuses whatever does not
 * yield whole histograms. BestMatch measures the probe against each enrolled histogram with
 * Distance, where smaller means closer, and accepts the nearest only below the threshold. Nothing
 * is kept between calls.
 */
#include "simulator/camera/camera_template.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zev::sim {

namespace {

constexpr const char* kTemplatePrefix = "lbph1:";

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four digits; a shorter last group is filled up with '='. The single byte 255
// gives "/w==".
std::string ToBase64(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) {
            v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        if (n > 2) {
            v |= bytes[i + 2];
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes fill n + 1 digits, so the places after that are padding.
            text += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63u] : '=';
        }
    }
    return text;
}

// Strict: a length that is no multiple of four, a foreign character or misplaced padding gives
// nullopt. Empty text gives an empty list, which DecodeTemplate refuses.
std::optional<std::vector<std::uint8_t>> FromBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        std::size_t pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            std::uint32_t d = 0;
            // Padding may stand only in the last two places of the last group. A digit after it,
            // as in "AB=C", is refused below through pad.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
            } else if (const char* at = std::char_traits<char>::find(kBase64, 64, c);
                       at != nullptr && pad == 0) {
                d = static_cast<std::uint32_t>(at - kBase64);
            } else {
                return std::nullopt;
            }
            // Padding shifts in zero bits, so the real bytes keep their places in the 24 bits.
            v = (v << 6) | d;
        }
        bytes.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) {
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (pad < 1) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return bytes;
}

}  // namespace

// The mean chi-square distance over the cells, from 0 for equal shares to 2 for cells with no
// pattern in common. A histogram of the wrong size is infinitely far, so BestMatch cannot choose
// it.
double Distance(const FaceHistogram& a, const FaceHistogram& b) {
    if (a.size() != kFaceHistogramSize || b.size() != kFaceHistogramSize) {
        return std::numeric_limits<double>::infinity();
    }
    double total = 0.0;
    for (std::size_t cell = 0; cell < std::size_t{kLbpGrid} * kLbpGrid; ++cell) {
        const std::size_t first = cell * kLbpBins;
        double sumA = 0.0;
        double sumB = 0.0;
        for (std::size_t i = first; i < first + kLbpBins; ++i) {
            sumA += a[i];
            sumB += b[i];
        }
        // A cell without counts has no shares and would divide by zero; it counts as farthest,
        // even when both sides are empty.
        if (sumA == 0.0 || sumB == 0.0) {
            total += 2.0;
            continue;
        }
        double chi = 0.0;
        for (std::size_t i = first; i < first + kLbpBins; ++i) {
            // Shares, not counts, are compared. Shares of 0.75 and 0.25 against 0.25 and 0.75 give
            // 0.25 + 0.25 = 0.5.
            const double p = a[i] / sumA;
            const double q = b[i] / sumB;
            if (p + q > 0.0) {
                chi += (p - q) * (p - q) / (p + q);
            }
        }
        total += chi;
    }
    return total / (kLbpGrid * kLbpGrid);
}

// Each histogram must hold kFaceHistogramSize counts: no separator is written, and DecodeTemplate
// cuts at that length.
std::string EncodeTemplate(const FaceTemplate& face) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(face.histograms.size() * kFaceHistogramSize);
    for (const FaceHistogram& h : face.histograms) {
        bytes.insert(bytes.end(), h.begin(), h.end());
    }
    return kTemplatePrefix + ToBase64(bytes);
}

std::optional<FaceTemplate> DecodeTemplate(const std::string& text) {
    const std::string prefix = kTemplatePrefix;
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const auto bytes = FromBase64(text.substr(prefix.size()));
    // Refusing empty data means that a decoded template has at least one histogram.
    if (!bytes || bytes->empty() || bytes->size() % kFaceHistogramSize != 0) {
        return std::nullopt;
    }
    FaceTemplate face;
    for (std::size_t at = 0; at < bytes->size(); at += kFaceHistogramSize) {
        face.histograms.emplace_back(
            bytes->begin() + static_cast<std::ptrdiff_t>(at),
            bytes->begin() + static_cast<std::ptrdiff_t>(at + kFaceHistogramSize));
    }
    return face;
}

Match BestMatch(const FaceHistogram& probe, const std::vector<Enrolled>& enrolled,
                double threshold) {
    Match best;
    best.distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < enrolled.size(); ++i) {
        for (const FaceHistogram& h : enrolled[i].face.histograms) {
            const double d = Distance(probe, h);
            // On equal distances the earlier entry stays.
            if (d < best.distance) {
                best.distance = d;
                best.index = i;
            }
        }
    }
    // The threshold itself is no match. With nobody enrolled the distance is still infinite and
    // index stays empty; otherwise distance tells how near the closest came.
    if (best.distance >= threshold) {
        best.index.reset();
    }
    return best;
}

}  // namespace zev::sim
