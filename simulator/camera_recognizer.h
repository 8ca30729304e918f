// Telling faces apart: local binary pattern histograms (LBPH) of a normalised face crop,
// compared by their chi-square distance. A template is the histograms of an enrollment's
// captures; it is kept as text in the unit's database, never the crops themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "simulator/camera_tracker.h"

namespace zev::sim {

// Side of the square grey crop a face is normalised to.
inline constexpr int kFaceCropSide = 96;

// The face of a grey frame cut out, scaled to kFaceCropSide and evened out in brightness.
[[nodiscard]] cv::Mat FaceCrop(const cv::Mat& grey, const FaceBox& box);

// Uniform LBP codes counted in an 8 x 8 grid of cells of a face crop: 64 x 59 counts.
using FaceHistogram = std::vector<std::uint8_t>;
[[nodiscard]] FaceHistogram Histogram(const cv::Mat& crop);
// Chi-square distance of two histograms, scaled per compared cell; 0 for the same face.
[[nodiscard]] double Distance(const FaceHistogram& a, const FaceHistogram& b);

struct FaceTemplate {
    std::vector<FaceHistogram> histograms;
    bool operator==(const FaceTemplate&) const = default;
};

// A template as one line of text ("lbph1:" and base64), and back; nullopt for text that is
// not a template of this format.
[[nodiscard]] std::string EncodeTemplate(const FaceTemplate& face);
[[nodiscard]] std::optional<FaceTemplate> DecodeTemplate(const std::string& text);

// Distances below this are the same face.
inline constexpr double kDefaultMatchThreshold = 0.65;

struct Enrolled {
    std::string who;  // what the caller names the identity by (a SID's text)
    FaceTemplate face;
};

struct Match {
    std::optional<std::size_t> index;  // into the enrolled list; nullopt: nobody matched
    double distance = 0.0;             // the smallest distance found
};

// The closest enrolled template of the crop's histogram, when below the threshold.
[[nodiscard]] Match BestMatch(const FaceHistogram& probe, const std::vector<Enrolled>& enrolled,
                              double threshold = kDefaultMatchThreshold);

}  // namespace zev::sim
