// The face crops that templates are made of, and their histograms (camera_template.h).
#pragma once

#include <opencv2/core.hpp>

#include "simulator/camera/camera_template.h"
#include "simulator/camera/camera_tracker.h"

namespace zev::sim {

// Side of the square grey crop a face is normalised to.
inline constexpr int kFaceCropSide = 96;

// The face of a grey frame cut out, scaled to kFaceCropSide and evened out in brightness.
[[nodiscard]] cv::Mat FaceCrop(const cv::Mat& grey, const FaceBox& box);

// The face histogram of a crop: kLbpGrid x kLbpGrid cells of kLbpBins counts.
[[nodiscard]] FaceHistogram Histogram(const cv::Mat& crop);

}  // namespace zev::sim
