/*
 * Turns a face region into a histogram of local binary patterns, measures how far two histograms
 * differ, and converts templates to text and back. FaceCrop prepares the input of Histogram, whose
 * result BestMatch compares through Distance with each enrolled histogram. Everything relies on
 * one fixed histogram layout, and stored templates carry it too, so a change to the grid, the
 * bins, the crop or the bit order makes new histograms incomparable with stored ones.
 */
#include "simulator/camera_recognizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace zev::sim {

namespace {

constexpr int kGrid = 6;
constexpr int kBins = 59;  // the 58 uniform patterns and one for all others
// 6 * 6 * 59 = 2124 bytes. DecodeTemplate cuts stored data into pieces of this size.
constexpr std::size_t kHistogramSize = std::size_t{kGrid} * kGrid * kBins;
// DecodeTemplate refuses text with another prefix, so a changed layout needs a new one to keep old
// templates from being misread.
constexpr const char* kTemplatePrefix = "lbph1:";

// Bin of each 8-bit pattern: uniform ones (at most two 0/1 changes around the circle) in
// order, all others in the last bin.
const std::array<std::uint8_t, 256>& UniformBins() {
    // Built once, on first use; the language makes this initialisation thread-safe.
    static const std::array<std::uint8_t, 256> bins = [] {
        std::array<std::uint8_t, 256> table{};
        std::uint8_t next = 0;
        for (unsigned code = 0; code < 256; ++code) {
            unsigned changes = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                const unsigned a = (code >> bit) & 1u;
                const unsigned b = (code >> ((bit + 1) % 8)) & 1u;
                changes += a != b ? 1u : 0u;
            }
            // Codes 0 to 4 are uniform and get bins 0 to 4. Code 5 (binary 00000101) changes four
            // times around the circle and goes to bin 58, so code 6 gets bin 5.
            table[code] = changes <= 2 ? next++ : static_cast<std::uint8_t>(kBins - 1);
        }
        return table;
    }();
    return bins;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
            // n bytes give n + 1 letters and the rest is padding: the single byte 255 becomes
            // "/w==".
            text += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63u] : '=';
        }
    }
    return text;
}

// Strict: line breaks, spaces and a length that is not a multiple of 4 are refused. Empty text
// decodes to no bytes, which DecodeTemplate then rejects.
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
            // Padding is accepted only in the last two places of the last group, and no letter may
            // follow it, so "AA=A" is refused. It still shifts in six zero bits, which keeps the
            // bytes below at fixed positions.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pad;
            } else if (const char* at = std::char_traits<char>::find(kBase64, 64, c);
                       at != nullptr && pad == 0) {
                d = static_cast<std::uint32_t>(at - kBase64);
            } else {
                return std::nullopt;
            }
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

cv::Mat FaceCrop(const cv::Mat& grey, const FaceBox& box) {
    // Clipped to the picture, since OpenCV throws for a region outside it. A box at x -10 with
    // width 50 keeps the 40 columns from 0.
    const cv::Rect area =
        cv::Rect(box.x, box.y, box.width, box.height) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (area.width <= 0 || area.height <= 0) {
        return {};
    }
    cv::Mat crop;
    // One fixed size makes faces near and far comparable; the equalising after it evens out
    // differences in exposure.
    cv::resize(grey(area), crop, cv::Size(kFaceCropSide, kFaceCropSide), 0, 0, cv::INTER_AREA);
    cv::equalizeHist(crop, crop);
    return crop;
}

// An unusable crop gives all zeros, which Distance puts at 2.0 from any histogram of the right
// size, well above the default threshold.
FaceHistogram Histogram(const cv::Mat& crop) {
    FaceHistogram histogram(kHistogramSize, 0);
    if (crop.empty() || crop.type() != CV_8UC1 || crop.rows < 3 || crop.cols < 3) {
        return histogram;
    }
    const auto& bins = UniformBins();
    // The outermost pixels lack some neighbours, so they serve only as neighbours and are not
    // coded themselves.
    const int rows = crop.rows - 2;
    const int cols = crop.cols - 2;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* up = crop.ptr<std::uint8_t>(y);
        const std::uint8_t* mid = crop.ptr<std::uint8_t>(y + 1);
        const std::uint8_t* down = crop.ptr<std::uint8_t>(y + 2);
        // Scales the row to a cell without ever reaching kGrid: with 120 rows, 0 to 19 fall in
        // cell row 0 and 119 in 5.
        const int cellRow = y * kGrid / rows;
        for (int x = 0; x < cols; ++x) {
            const std::uint8_t c = mid[x + 1];
            unsigned code = 0;
            // The neighbours go round the circle from top left (bit 7) to left (bit 0);
            // UniformBins counts changes between adjacent bits and so depends on this order. An
            // equal neighbour sets its bit, so a flat area gives 255.
            code |= (up[x] >= c ? 1u : 0u) << 7;
            code |= (up[x + 1] >= c ? 1u : 0u) << 6;
            code |= (up[x + 2] >= c ? 1u : 0u) << 5;
            code |= (mid[x + 2] >= c ? 1u : 0u) << 4;
            code |= (down[x + 2] >= c ? 1u : 0u) << 3;
            code |= (down[x + 1] >= c ? 1u : 0u) << 2;
            code |= (down[x] >= c ? 1u : 0u) << 1;
            code |= (mid[x] >= c ? 1u : 0u);
            const int cell = cellRow * kGrid + x * kGrid / cols;
            std::uint8_t& count = histogram[static_cast<std::size_t>(cell) * kBins + bins[code]];
            // Stops at 255, as wrapping to 0 would turn the commonest pattern into a missing one.
            if (count < std::numeric_limits<std::uint8_t>::max()) {
                ++count;
            }
        }
    }
    return histogram;
}

double Distance(const FaceHistogram& a, const FaceHistogram& b) {
    // Histograms of the wrong size are infinitely far apart, so BestMatch can never choose them.
    if (a.size() != kHistogramSize || b.size() != kHistogramSize) {
        return std::numeric_limits<double>::infinity();
    }
    double total = 0.0;
    for (std::size_t cell = 0; cell < std::size_t{kGrid} * kGrid; ++cell) {
        const std::size_t first = cell * kBins;
        double sumA = 0.0;
        double sumB = 0.0;
        for (std::size_t i = first; i < first + kBins; ++i) {
            sumA += a[i];
            sumB += b[i];
        }
        // 2.0 is the most a cell can reach, the value for two cells with no pattern in common. It
        // also avoids dividing by an empty sum.
        if (sumA == 0.0 || sumB == 0.0) {
            total += 2.0;
            continue;
        }
        double chi = 0.0;
        for (std::size_t i = first; i < first + kBins; ++i) {
            // Counts become shares of their cell, so cells with different totals compare fairly.
            // Shares (1, 0) against (0.5, 0.5) give 0.25 / 1.5 + 0.25 / 0.5 = 0.67.
            const double p = a[i] / sumA;
            const double q = b[i] / sumB;
            if (p + q > 0.0) {
                chi += (p - q) * (p - q) / (p + q);
            }
        }
        total += chi;
    }
    // The mean over the 36 cells, so the result stays between 0 and 2.
    return total / (kGrid * kGrid);
}

// The histograms are joined without a count, so each must have kHistogramSize bytes for the text
// to split correctly again. A template without histograms becomes the bare prefix, which
// DecodeTemplate refuses.
std::string EncodeTemplate(const FaceTemplate& face) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(face.histograms.size() * kHistogramSize);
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
    // The length alone tells the number of histograms: 4248 bytes make two, 4000 are refused.
    if (!bytes || bytes->empty() || bytes->size() % kHistogramSize != 0) {
        return std::nullopt;
    }
    FaceTemplate face;
    for (std::size_t at = 0; at < bytes->size(); at += kHistogramSize) {
        face.histograms.emplace_back(
            bytes->begin() + static_cast<std::ptrdiff_t>(at),
            bytes->begin() + static_cast<std::ptrdiff_t>(at + kHistogramSize));
    }
    return face;
}

// A person is as close as their single closest capture; captures are not averaged. On a tie the
// earlier entry stays.
Match BestMatch(const FaceHistogram& probe, const std::vector<Enrolled>& enrolled,
                double threshold) {
    Match best;
    best.distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < enrolled.size(); ++i) {
        for (const FaceHistogram& h : enrolled[i].face.histograms) {
            const double d = Distance(probe, h);
            if (d < best.distance) {
                best.distance = d;
                best.index = i;
            }
        }
    }
    // A distance equal to the threshold is no match. The distance is still returned, and is
    // infinity when nothing could be compared.
    if (best.distance >= threshold) {
        best.index.reset();
    }
    return best;
}

}  // namespace zev::sim
