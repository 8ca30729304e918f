// Telling faces apart: local binary pattern histograms (LBPH) of a normalised face crop,
// compared by their chi-square distance. A template is the histograms of an enrollment's
// captures; it is kept as text in the unit's database, never the crops themselves. Nothing
// here needs OpenCV: the service matches and stores templates in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zev::sim {

// Uniform LBP codes counted in a grid of cells of a face crop: one count per cell and pattern.
inline constexpr int kLbpGrid = 6;
inline constexpr int kLbpBins = 59;  // the 58 uniform patterns and one for all others
inline constexpr std::size_t kFaceHistogramSize = std::size_t{kLbpGrid} * kLbpGrid * kLbpBins;
using FaceHistogram = std::vector<std::uint8_t>;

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
