/*
 * Chooses between the narrowband and Bayer conversions. PrepareCameraConversion decides from the
 * slot's camera type and stores the choice as the variant's alternative; ConvertCameraImage
 * follows that alternative, so it needs no slot.
 */
#include "radiometry/camera_radiance.hpp"

#include "capture/calibration.hpp"
#include "capture/naming.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {

CameraConversion PrepareCameraConversion(const std::filesystem::path& image, const MetadataDictionary& info, int slot,
                                         const std::optional<cv::Size>& nu_matrix_size) {
  if (kCameraSlots.at(slot).type == CameraType::kBayer) {
    const BayerCalibration record = read_VK100_xmp(info, slot);
    CheckRadiometricRanges(record, image);
    return PrepareBayerConversion(record, image);
  }
  const NarrowbandCalibration record = read_RZ300_xmp(info, slot);
  CheckRadiometricRanges(record, image);
  // The NU matrix applies to the reference slot alone, and its size then replaces the image's. In
  // the other cases the image is decoded here for its size, so a damaged file already fails during
  // preparation.
  const bool with_nu = slot == kReferenceSlot && nu_matrix_size.has_value();
  const cv::Size size = with_nu ? *nu_matrix_size : ReadRawSamples(image).size();
  return PrepareNarrowbandConversion(record, size, with_nu);
}

CameraRadiance ConvertCameraImage(const std::filesystem::path& image, const CameraConversion& conversion,
                                  const std::optional<cv::Mat>& nu_matrix) {
  const cv::Mat samples = ReadRawSamples(image);
  const ImageExposure exposure = ReadImageExposure(getInfo(image).Xmp());
  CameraRadiance radiance;
  if (const auto* narrowband = std::get_if<NarrowbandConversion>(&conversion)) {
    radiance.bands.push_back(ConvertNarrowband(samples, exposure, nu_matrix, *narrowband, image));
  } else {
    BayerRadiance bayer = ConvertBayer(samples, exposure, std::get<BayerConversion>(conversion), image);
    radiance.bands = {bayer.L1, bayer.L2, bayer.L3};
    // For a narrowband camera this plane stays an empty Mat.
    radiance.green = bayer.G;
  }
  return radiance;
}

}  // namespace rzcal
