#include "app/run_settings.hpp"

#include "capture/product_kind.hpp"

namespace rzcal {

void ApplyPanelMarking(const SessionFile& session, RunSettings& settings) {
  settings.ground = session.ground;
  settings.airborne = session.airborne;
  settings.gray_number = session.gray_number;
  if (session.f_all) settings.f_all = *session.f_all;
}

RunSettings MakeRunSettings(const SessionFile& session, const RunOverrides& overrides, const RunReflectanceTable& table,
                            const std::optional<InputSelection>& input, InputType type) {
  RunSettings settings;
  const int bands = overrides.bands.value_or(session.bands.value_or(8));
  settings.channel_num = ProductKind::OfBandCount(bands).value_or(ProductKind::EightBand()).channel_num();
  settings.image_type = type;
  if (input) {
    ApplyInputSelection(*input, settings);
    // Radiance products have the band count they were made with.
    if (input->channel_num) settings.channel_num = *input->channel_num;
  }
  settings.tif_output_path = overrides.output ? overrides.output : session.output_folder;
  settings.radiation_f = overrides.reflectance.value_or(session.reflectance.value_or(false));
  settings.SIF_out = overrides.sif.value_or(session.sif.value_or(false));
  settings.secrect_flag = overrides.diagnostic;
  settings.keep_going = overrides.keep_going;
  settings.threads = overrides.threads;
  if (overrides.exiftool_timeout_seconds) settings.exiftool_timeout_seconds = *overrides.exiftool_timeout_seconds;
  settings.registration_mode = overrides.registration_mode;
  settings.shard = overrides.shard;
  settings.replace = overrides.replace;
  ApplyPanelMarking(session, settings);
  settings.f_all = table.table;
  settings.f_all_source = table.source;
  settings.reflectance_table_file = table.keep_in;
  return settings;
}

}  // namespace rzcal
