/*
 * Turns a face in a grey frame into a histogram of local binary patterns. FaceCrop brings the face
 * to one size and evens out its brightness; Histogram then compares each inner pixel with its
 * eight neighbours and counts the resulting patterns per grid cell. A face outside the frame gives
 * an empty crop, which Histogram accepts and answers with all zeros.
 */
#include "simulator/camera/camera_recognizer.h"

#include <array>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace zev::sim {

namespace {

// Bin of each 8-bit pattern: uniform ones (at most two 0/1 changes around the circle) in
// order, all others in the last bin.
const std::array<std::uint8_t, 256>& UniformBins() {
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
            // Code 6 (00000110) has two changes and gets the next free bin, 5; code 5 (00000101)
            // has four and goes to the last bin.
            table[code] = changes <= 2 ? next++ : static_cast<std::uint8_t>(kLbpBins - 1);
        }
        return table;
    }();
    return bins;
}

}  // namespace

cv::Mat FaceCrop(const cv::Mat& grey, const FaceBox& box) {
    const cv::Rect area =
        cv::Rect(box.x, box.y, box.width, box.height) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (area.width <= 0 || area.height <= 0) {
        return {};
    }
    cv::Mat crop;
    // Width and height are scaled separately, so a grid cell covers the same part of the crop
    // whatever the shape of the box.
    cv::resize(grey(area), crop, cv::Size(kFaceCropSide, kFaceCropSide), 0, 0, cv::INTER_AREA);
    cv::equalizeHist(crop, crop);
    return crop;
}

FaceHistogram Histogram(const cv::Mat& crop) {
    FaceHistogram histogram(kFaceHistogramSize, 0);
    if (crop.empty() || crop.type() != CV_8UC1 || crop.rows < 3 || crop.cols < 3) {
        return histogram;
    }
    const auto& bins = UniformBins();
    // The outermost pixels lack some neighbours and get no pattern, which leaves 94 x 94 of a 96 x
    // 96 crop.
    const int rows = crop.rows - 2;
    const int cols = crop.cols - 2;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* up = crop.ptr<std::uint8_t>(y);
        const std::uint8_t* mid = crop.ptr<std::uint8_t>(y + 1);
        const std::uint8_t* down = crop.ptr<std::uint8_t>(y + 2);
        const int cellRow = y * kLbpGrid / rows;
        for (int x = 0; x < cols; ++x) {
            const std::uint8_t c = mid[x + 1];
            unsigned code = 0;
            // The neighbours run clockwise from the top left (bit 7) to the left (bit 0). Another
            // order would move patterns to other bins, and templates made before would no longer
            // fit. An equal neighbour counts as 1, so a flat area gives 255.
            code |= (up[x] >= c ? 1u : 0u) << 7;
            code |= (up[x + 1] >= c ? 1u : 0u) << 6;
            code |= (up[x + 2] >= c ? 1u : 0u) << 5;
            code |= (mid[x + 2] >= c ? 1u : 0u) << 4;
            code |= (down[x + 2] >= c ? 1u : 0u) << 3;
            code |= (down[x + 1] >= c ? 1u : 0u) << 2;
            code |= (down[x] >= c ? 1u : 0u) << 1;
            code |= (mid[x] >= c ? 1u : 0u);
            const int cell = cellRow * kLbpGrid + x * kLbpGrid / cols;
            std::uint8_t& count = histogram[static_cast<std::size_t>(cell) * kLbpBins + bins[code]];
            // The count stays at 255 when full; wrapping to 0 would make the commonest pattern
            // look absent.
            if (count < std::numeric_limits<std::uint8_t>::max()) {
                ++count;
            }
        }
    }
    return histogram;
}

}  // namespace zev::sim
