#include "app/group_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>

#include "app/group_stages.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/ordered_parallel.hpp"
#include "core/partial_file.hpp"
#include "products/geotiff.hpp"
#include "products/product_writer.hpp"
#include "products/side_files.hpp"
#include "registration/nearest_descriptors.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Times the steps for the hook; costs nothing without one.
class Stopwatch {
 public:
  explicit Stopwatch(const GroupStepHook& hook) : hook_(hook) {}
  void Restart() {
    if (hook_) start_ = std::chrono::steady_clock::now();
  }
  // Reports the time since the last lap or restart, plus `earlier_seconds` of the same step spent
  // elsewhere, and starts the next.
  void Lap(int group, GroupStep step, double earlier_seconds = 0) {
    if (!hook_) return;
    const auto now = std::chrono::steady_clock::now();
    hook_(group, step, earlier_seconds + std::chrono::duration<double>(now - start_).count());
    start_ = now;
  }

 private:
  const GroupStepHook& hook_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void ReportProgress(RunReport& report, std::size_t done, std::size_t items) {
  report.Progress(items == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(items) * 100.0);
  report.ItemsDone(static_cast<int>(done));
  report.Repaint();
}

// Input that makes one capture group unusable without saying anything about the others: an image that
// does not decode, a tag or XMP line that is missing or bad, a value ExifTool refuses.
bool IsGroupFailure(const std::exception& error) {
  return dynamic_cast<const CaptureError*>(&error) != nullptr ||
         dynamic_cast<const cv::Exception*>(&error) != nullptr ||
         dynamic_cast<const ProductTagError*>(&error) != nullptr;
}

// A capture group as far as it can be taken apart from the others.
struct GroupWork {
  ConvertedGroup converted;
  ProductMetadata metadata;
  std::string position_line;
  std::unique_ptr<GroupReference> reference;               // what the group's registrations share
  std::vector<PendingRegistration> registrations;          // as far as no earlier group decides them
  std::vector<std::pair<GroupStep, double>> step_seconds;  // for the step hook, which runs in group order
};

std::vector<RegistrationReportRow> ReportRows(const std::string& product,
                                              const std::vector<CameraRegistration>& registrations,
                                              const std::vector<double>& residuals_px) {
  std::vector<RegistrationReportRow> rows;
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    const RegistrationResult& result = registrations[i].result;
    const RegistrationSummary& s = result.summary;
    RegistrationReportRow row;
    row.product = product;
    row.camera = std::string(kCameraSlots[registrations[i].slot].band_suffix);
    row.attempt = static_cast<int>(result.registered ? s.attempt : RegistrationAttempt::kNone);
    for (const int matches : s.matches_per_cell) row.matches += matches;
    row.inliers = s.inliers;
    if (result.registered && ByFeatures(s.attempt)) row.rms_reprojection_px = s.rms_reprojection_px;
    if (s.refined) row.correlation = s.correlation;
    if (residuals_px[i] >= 0) row.residual_px = residuals_px[i];
    for (int k = 0; k < 9; ++k) row.reference_from_camera[k] = result.reference_from_camera.val[k];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string MisfiledGroupsText(const std::vector<std::string>& misfiled, std::size_t groups) {
  std::string text = "捕获组相机影像缺失或错位: " + misfiled.front();
  if (misfiled.size() > 1) {
    text += " (" + std::to_string(misfiled.size() - 1) + " more of " + std::to_string(groups) +
            " capture groups are misfiled; a missing image shifts every later group)";
  }
  return text;
}

// The groups share the cores among themselves, and one thread means one: the libraries' own threads on
// top would only contend (measured: 2 groups side by side on 2 cores beat 1 group on OpenCV's 2 threads).
class OneLibraryThread {
 public:
  OneLibraryThread() { cv::setNumThreads(1); }
  ~OneLibraryThread() {
    cv::setNumThreads(opencv_);
    SetDescriptorProductThreads(products_);
  }
  OneLibraryThread(const OneLibraryThread&) = delete;
  OneLibraryThread& operator=(const OneLibraryThread&) = delete;

 private:
  int opencv_ = cv::getNumThreads();
  int products_ = SetDescriptorProductThreads(1);
};

// One call of the image stage. Everything read from a group's files, and its registrations as far as the
// group before does not decide them (the exact mode's feature attempts; all of the fast mode's, which start
// from the seeds of earlier groups), is computed side by side (Compute); the slot matrices, the band stack,
// the error log and the products follow in group order on the calling thread (Consume), so the result is
// the same for any number of threads. A group skipped for its input leaves no trace in the slot matrices or
// the error log.
class GroupPipeline {
 public:
  GroupPipeline(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report,
                const GroupStepHook& hook)
      : request_(request),
        exiftool_(exiftool),
        report_(report),
        hook_(hook),
        stopwatch_(hook),
        kind_(ProductKind::OfChannelNum(request.channel_num)),
        reflectance_(request.tif_output_path_f.has_value()),
        side_files_folder_(request.side_files_folder.value_or(request.tif_output_path_L)),
        log_file_(side_files_folder_ / "error.log") {}

  ProductsSummary Run() {
    CheckPanelValues();
    ListGroups();  // a folder whose groups hold the wrong cameras is refused before anything is written
    ReadNuMatrix();
    PrepareOutputFolders();
    SkipMisfiledGroups();
    if (groups_.empty()) {
      report_.Line("-> 未找到原始DN值影像: " + request_.tif_input_path.string());
      return summary_;
    }
    report_.Stage(tr("products"), static_cast<int>(end_ - begin_));
    if (!PrepareConversions()) {
      WritePositionList({}, request_.position_list_folder);
      return summary_;
    }
    stopwatch_.Lap(-1, GroupStep::kSetUp);
    try {
      ProcessGroupsInOrder();
    } catch (...) {
      // Rows for the products written, also when a group stops the call after some were; what stopped
      // it is the error to report.
      if (!report_rows_.empty()) {
        try {
          WriteRegistrationReport(report_rows_, side_files_folder_);
        } catch (const std::exception&) {
        }
      }
      throw;
    }
    stopwatch_.Restart();
    WritePositionList(position_lines_, request_.position_list_folder);
    WriteRegistrationReport(report_rows_, side_files_folder_);
    stopwatch_.Lap(-1, GroupStep::kPositionList);
    return summary_;
  }

 private:
  void CheckPanelValues() const {
    const auto band_count = static_cast<std::size_t>(kind_.band_count());
    if (reflectance_ && (request_.gray_L.size() < band_count || request_.gray_f.size() < band_count)) {
      throw std::invalid_argument("panel radiance and reflectance need one value per product band");
    }
  }

  void ListGroups() {
    listed_ = GroupCaptures(kind_.ListRawImages(request_.tif_input_path), kind_.channel_num());
    summary_.groups = static_cast<int>(listed_.size());
    range_ = request_.shard ? ShardRange(listed_.size(), *request_.shard) : GroupRange{0, listed_.size()};
    summary_.range = range_;
    std::vector<std::string> misfiled;
    for (const CaptureGroup& group : listed_) {
      misfiled_of_group_.push_back(DescribeMisfiledGroup(group, kind_.channel_num()));
      if (misfiled_of_group_.back()) misfiled.push_back(*misfiled_of_group_.back());
    }
    if (!misfiled.empty() && !request_.keep_going) {
      throw CaptureError(request_.tif_input_path, "", MisfiledGroupsText(misfiled, listed_.size()));
    }
  }

  void ReadNuMatrix() {
    NuMatrixCheck check = CheckNuMatrixFile(request_.NU_input_path);
    if (!check.matrix) throw CaptureError(request_.NU_input_path, "", "校正矩阵bin文件错误！ " + check.problem);
    nu_matrix_ = std::move(*check.matrix);
  }

  void PrepareOutputFolders() const {
    rzcal::create_directory(request_.tif_output_path_L);
    if (reflectance_) rzcal::create_directory(*request_.tif_output_path_f);
    if (request_.side_files_folder) fs::create_directories(*request_.side_files_folder);
    // A run killed outright leaves its temporary files behind, hidden but taking room.
    RemoveStalePartialFiles(request_.tif_output_path_L);
    RemoveStalePartialFiles(request_.position_list_folder);
    if (reflectance_) RemoveStalePartialFiles(*request_.tif_output_path_f);
    CopyIntoFolder(request_.NU_input_path, request_.tif_output_path_L);
  }

  void SkipMisfiledGroups() {
    for (std::size_t g = 0; g < listed_.size(); ++g) {
      if (misfiled_of_group_[g]) {
        Skip(listed_[g], "捕获组相机影像缺失或错位: " + *misfiled_of_group_[g]);
      } else {
        if (g < range_.first) ++begin_;
        if (g < range_.end) ++end_;
        groups_.push_back(&listed_[g]);
      }
    }
  }

  bool InRange(const CaptureGroup& group) const {
    const auto index = static_cast<std::size_t>(group.index);
    return index >= range_.first && index < range_.end;
  }

  // Progress over the groups of the range, from a position in groups_.
  void ReportDone(std::size_t position) {
    const std::size_t done = std::clamp(position, begin_, end_) - begin_;
    ReportProgress(report_, done, end_ - begin_);
  }

  // A group outside a shard's range is the other shard's to report.
  void Skip(const CaptureGroup& group, const std::string& cause) {
    if (!InRange(group)) return;
    const std::string first_name = group.images.front().filename().string();
    report_.Line("-> " + ProductName(first_name) + " 未生成，已跳过: " + cause);
    write_to_log(CapturePrefix(first_name) + "未处理: " + cause, log_file_);
    summary_.skipped.push_back(CaptureStem(first_name) + ": " + cause);
  }

  // The calibration records come from the first group; when skipping, from the first whose images can be
  // read. The gray-board image belongs to no group: it stops the run like any other set-up failure.
  bool PrepareConversions() {
    while (!conversions_ && first_ < groups_.size()) {
      try {
        conversions_ = PrepareProductConversions(*groups_[first_], nu_matrix_, std::nullopt, kind_);
      } catch (const std::exception& error) {
        if (!request_.keep_going || !IsGroupFailure(error)) throw;
        Skip(*groups_[first_], error.what());
        ++first_;
        ReportDone(first_);
      }
    }
    if (!conversions_) return false;
    if (request_.NU_gray_path) {
      AddUniformGrayPlane(*conversions_, *request_.NU_gray_path);
      CopyIntoFolder(*request_.NU_gray_path, request_.tif_output_path_L);
    }
    return true;
  }

  void ProcessGroupsInOrder() {
    band_stack_.assign(kind_.band_count(), cv::Mat());
    for (cv::Mat& plane : band_stack_) plane = cv::Mat::zeros(kNuMatrixRows, kNuMatrixCols, CV_64F);
    const OneLibraryThread one_library_thread;
    // Nothing to make: an empty range, or every group of it skipped finding the records.
    if (end_ == begin_ || end_ <= first_) return;
    if (request_.registration_mode == RegistrationMode::kFast) {
      seeds_ = std::make_unique<RegistrationSeeds>(static_cast<int>(groups_.size() - first_));
    }
    // A shard first takes in what the groups before its range leave to it.
    const std::size_t seeded = TakeSeedsBeforeRange();
    start_ = WalkBackStart(seeded);
    const std::size_t registered_before = (seeded - first_) + (std::max(begin_, first_) - start_);
    if (registered_before > 0) {
      report_.Line("-> " + Fill(tr("{0} capture groups before this shard's range registered for the matrices they "
                                   "carry into it"),
                                {std::to_string(registered_before)}));
    }
    const int threads = request_.threads;
    RunOrdered<GroupWork>(
        static_cast<int>(end_ - start_), {.threads = threads, .window = threads + 1},
        [this](int item) { return Compute(start_ + item); },
        [this](int item, ItemOutcome<GroupWork>&& outcome) { Consume(start_ + item, std::move(outcome)); },
        [this] { report_.Repaint(); });
  }

  // The slots of the product's cameras other than the reference.
  std::vector<int> CameraSlots() const {
    std::vector<int> slots;
    for (int slot = 0; slot < 5; ++slot) {
      if (slot != kReferenceSlot && kind_.UsesSlot(slot)) slots.push_back(slot);
    }
    return slots;
  }

  // The fast mode's seeds come from the first groups of the flight: a shard registers (and carries) the
  // groups from the first on until every camera has its seed, normally the first group alone. Returns the
  // group after the last one registered; the first group without seeds to take.
  std::size_t TakeSeedsBeforeRange() {
    const std::size_t begin = std::max(begin_, first_);
    if (!seeds_ || begin == first_) return first_;
    const std::vector<int> slots = CameraSlots();
    struct Seeded {};
    std::size_t seeded = begin;
    const int threads = request_.threads;
    try {
      RunOrdered<GroupWork>(
          static_cast<int>(begin - first_), {.threads = threads, .window = threads + 1},
          [this](int item) { return Compute(first_ + item); },
          [&](int item, ItemOutcome<GroupWork>&& outcome) {
            StopIfRequested(report_);
            CarryOnly(std::move(outcome));
            // Every group up to this one has reported, so asking does not wait.
            const SlotSeeds seeds = seeds_->For(item + 1, slots);
            if (std::all_of(slots.begin(), slots.end(), [&](int slot) { return seeds[slot].has_value(); })) {
              seeded = first_ + static_cast<std::size_t>(item) + 1;
              throw Seeded{};
            }
          },
          [this] { report_.Repaint(); });
    } catch (const Seeded&) {
    }
    return seeded;
  }

  // Where a shard starts registering so that its range begins with the matrices a whole run would carry
  // into it: walking back from the range (no further than `earliest`), the nearest group from which every
  // camera has been settled by a group's own registration; without one, `earliest`, where the matrices
  // carried so far are a whole run's. The walked groups are computed again on the way forward.
  std::size_t WalkBackStart(std::size_t earliest) {
    const std::size_t begin = std::max(begin_, first_);
    if (begin <= earliest) return earliest;
    std::vector<int> open = CameraSlots();
    struct Settled {};
    std::size_t start = earliest;
    const int threads = request_.threads;
    try {
      RunOrdered<std::vector<int>>(
          static_cast<int>(begin - earliest), {.threads = threads, .window = threads + 1},
          [this, begin](int item) { return SlotsSettledByGroup(Compute(begin - 1 - item).registrations); },
          [&](int item, ItemOutcome<std::vector<int>>&& outcome) {
            StopIfRequested(report_);
            if (outcome.error) return;  // a group a whole run would skip carries nothing
            std::erase_if(open, [&](int slot) { return std::ranges::count(*outcome.value, slot) > 0; });
            if (open.empty()) {
              start = begin - 1 - static_cast<std::size_t>(item);
              throw Settled{};
            }
          },
          [this] { report_.Repaint(); });
    } catch (const Settled&) {
    }
    return start;
  }

  // The group at `position` in groups_ as far as it can be taken apart from the others.
  GroupWork Compute(std::size_t position) const {
    try {
      return ComputeGroup(position);
    } catch (...) {
      // The groups after it learn that this one registered nothing.
      if (seeds_) seeds_->Report(SeedIndex(position), {});
      throw;
    }
  }

  int SeedIndex(std::size_t position) const { return static_cast<int>(position - first_); }

  GroupWork ComputeGroup(std::size_t position) const {
    const CaptureGroup& group = *groups_[position];
    const int item = SeedIndex(position);
    GroupWork work;
    auto start = std::chrono::steady_clock::now();
    const auto lap = [&](GroupStep step) {
      const auto now = std::chrono::steady_clock::now();
      work.step_seconds.emplace_back(step, std::chrono::duration<double>(now - start).count());
      start = now;
    };
    work.converted = ConvertCaptureGroup(group, *conversions_);
    lap(GroupStep::kConvert);
    work.metadata = ReadProductMetadata(group.images[kReferenceSlot], kind_);
    work.position_line = PositionListLine(group.images.front());
    lap(GroupStep::kReadMetadata);
    // What the matrices carried from the group before decide waits for the group's turn.
    work.reference = std::make_unique<GroupReference>(work.converted.reference);
    SlotSeeds seeds;
    if (seeds_) {
      std::vector<int> slots;
      for (const CameraPlanes& camera : work.converted.cameras) slots.push_back(camera.slot);
      seeds = seeds_->For(item, slots);
    }
    work.registrations =
        StartGroupRegistration(work.converted, *work.reference, request_.registration_mode, seeds, request_.threads);
    if (seeds_) {
      std::vector<CameraRegistration> registered;
      for (const PendingRegistration& camera : work.registrations) {
        registered.push_back({camera.slot, camera.attempts.result});
      }
      seeds_->Report(item, registered);
    }
    lap(GroupStep::kRegister);
    return work;
  }

  void Consume(std::size_t position, ItemOutcome<GroupWork>&& outcome) {
    const CaptureGroup& group = *groups_[position];
    // Between two products: a stop asked for now leaves every product whole.
    StopIfRequested(report_);
    if (position < begin_) {
      CarryOnly(std::move(outcome));
      return;
    }
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
      MakeProducts(group, *outcome.value);
    } catch (const std::exception& error) {
      if (!request_.keep_going || !IsGroupFailure(error)) throw;
      Skip(group, error.what());
    }
    ReportDone(position + 1);
  }

  // A group before a shard's range: its registration carried as a whole run would, nothing written.
  void CarryOnly(ItemOutcome<GroupWork>&& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
      GroupWork& work = *outcome.value;
      carried_.Carry(CompleteGroupRegistration(work.converted, *work.reference, work.registrations, carried_,
                                               request_.registration_mode));
    } catch (const std::exception& error) {
      // Skipped or stopping there in a whole run, which is the shard before's to report.
      if (!IsGroupFailure(error)) throw;
    }
  }

  // The group's turn: its registration completed from the matrices carried so far, its bands placed on
  // the grid, its products written and tagged.
  void MakeProducts(const CaptureGroup& group, GroupWork& work) {
    const std::string first_name = group.images.front().filename().string();
    const std::string product = ProductName(first_name);
    // The registration's first part ran with the group's other computations; its time joins the rest.
    double feature_seconds = 0;
    for (const auto& [step, seconds] : work.step_seconds) {
      if (step == GroupStep::kRegister) {
        feature_seconds = seconds;
      } else if (hook_) {
        hook_(group.index, step, seconds);
      }
    }
    for (const fs::path& image : work.converted.skipped) {
      report_.Line("-> " + image.filename().string() + ": 波段名无法识别，已跳过");
    }
    WarnOfUnlikelyPlaceOrTime(CaptureRowName(first_name), work.metadata.tags);
    stopwatch_.Restart();
    const std::vector<CameraRegistration> registrations = CompleteGroupRegistration(
        work.converted, *work.reference, work.registrations, carried_, request_.registration_mode);
    carried_.Carry(registrations);
    LogFallbacks(first_name, product, registrations);
    stopwatch_.Lap(group.index, GroupStep::kRegister, feature_seconds);
    const int threads = request_.threads;
    PlaceBands(work.converted, carried_.matrices, band_stack_, threads);
    stopwatch_.Lap(group.index, GroupStep::kPlace);
    // The residuals only go into the report: measured while the products are written, which read the band
    // stack too but change nothing in it.
    const auto measure = [&] { return ResidualMisalignmentPx(registrations, band_stack_, threads); };
    std::future<std::vector<double>> residuals_px;
    if (threads > 1) residuals_px = std::async(std::launch::async, measure);
    const auto report_rows = [&] {
      return ReportRows(product, registrations, residuals_px.valid() ? residuals_px.get() : measure());
    };

    const ExifToolCommands tag_commands = [&metadata = work.metadata](const fs::path& written_file) {
      return std::vector<std::vector<std::string>>{TagWriteArguments(metadata.tags, written_file),
                                                   DlsWriteArguments(metadata.dls, written_file)};
    };
    const std::vector<std::string> band_names = kind_.BandNames();
    std::vector<NamedPlane> radiance;
    for (int band = 0; band < kind_.band_count(); ++band) {
      radiance.push_back({QuantiseRadiance(band_stack_[band]), band_names[band]});
    }
    WriteTaggedProduct(request_.tif_output_path_L / product, radiance, SampleType::kUInt16, tag_commands, exiftool_);
    stopwatch_.Lap(group.index, GroupStep::kWriteRadiance);
    const std::vector<RegistrationReportRow> group_rows = report_rows();
    stopwatch_.Lap(group.index, GroupStep::kMeasureResidual);
    ++summary_.products_written;
    summary_.products.push_back(product);
    position_lines_.push_back(std::move(work.position_line));
    report_rows_.insert(report_rows_.end(), group_rows.begin(), group_rows.end());

    if (reflectance_) {
      std::vector<NamedPlane> planes;
      for (int band = 0; band < kind_.band_count(); ++band) {
        planes.push_back(
            {ClippedReflectance(band_stack_[band], request_.gray_L[band], request_.gray_f[band]), band_names[band]});
      }
      WriteTaggedProduct(*request_.tif_output_path_f / product, planes, SampleType::kFloat32, tag_commands, exiftool_);
      stopwatch_.Lap(group.index, GroupStep::kWriteReflectance);
    }
  }

  // A capture at 0, 0 (a receiver without a fix writes zeros) or taken no later than the one before it (a
  // clock reset or a file copied over another) is kept as it is, but the operator hears of it.
  void WarnOfUnlikelyPlaceOrTime(const std::string& capture, const ProductTags& tags) {
    if (ParseDecimal(tags.gps_latitude) == 0.0 && ParseDecimal(tags.gps_longitude) == 0.0) {
      report_.Line("-> " + Fill(tr("{0}: its position is latitude 0, longitude 0, most likely a GPS without a fix; "
                                   "its products and gps.txt carry it as it is"),
                                {capture}));
    }
    const std::string& time = tags.date_time_original;
    if (!time.empty() && !previous_time_.empty() && time <= previous_time_) {
      report_.Line("-> " + Fill(tr("{0}: taken at {1}, not after the capture before it ({2}, {3}): its camera clock "
                                   "was reset, or a file is another capture's"),
                                {capture, time, previous_capture_, previous_time_}));
    }
    if (!time.empty()) previous_time_ = time, previous_capture_ = capture;
  }

  // Each camera that kept an earlier matrix: its registration summary for --verbose, an error-log line,
  // and the run's summary.
  void LogFallbacks(const std::string& first_name, const std::string& product,
                    const std::vector<CameraRegistration>& registrations) {
    const bool gray_board = IsUniformName(first_name);
    if (gray_board) {
      summary_.gray_boards.push_back(CaptureRowName(first_name));
      report_.Line("-> " + Fill(tr("{0}: the uniform gray board, with nothing to register by: its cameras keep "
                                   "the matrices they had"),
                                {CaptureRowName(first_name)}));
    }
    for (const CameraRegistration& registration : registrations) {
      report_.Detail(RegistrationDetail(product, registration.slot, registration.result));
      if (registration.result.registered) continue;
      const std::string camera(kCameraSlots[registration.slot].band_suffix);
      if (!gray_board) summary_.fallbacks.push_back(CaptureRowName(first_name) + " " + camera);
      write_to_log(CapturePrefix(first_name) + camera + "配准精度过低!", log_file_);
    }
  }

  std::string previous_time_, previous_capture_;  // "YYYY:MM:DD hh:mm:ss" of the capture made before
  const RadianceProductsRequest& request_;
  ExifToolSession& exiftool_;
  RunReport& report_;
  const GroupStepHook& hook_;
  Stopwatch stopwatch_;
  const ProductKind kind_;
  const bool reflectance_;
  const fs::path side_files_folder_;
  const fs::path log_file_;

  ProductsSummary summary_;
  std::vector<CaptureGroup> listed_;
  std::vector<std::optional<std::string>> misfiled_of_group_;
  GroupRange range_;                         // of listed_: the groups to make products of
  std::vector<const CaptureGroup*> groups_;  // the listed groups that are not misfiled, in order
  std::size_t begin_ = 0, end_ = 0;          // the range's groups in groups_
  std::size_t first_ = 0;                    // groups_ before it were skipped finding the records
  std::size_t start_ = 0;                    // the first group registered, at or before the range
  cv::Mat nu_matrix_;
  std::optional<ProductConversions> conversions_;
  std::vector<cv::Mat> band_stack_;
  CarriedMatrices carried_;                   // carried from group to group in group order
  std::unique_ptr<RegistrationSeeds> seeds_;  // the fast mode's: told by the groups as they are computed
  std::vector<RegistrationReportRow> report_rows_;
  std::vector<std::string> position_lines_;
};

}  // namespace

std::string_view GroupStepName(GroupStep step) {
  switch (step) {
    case GroupStep::kSetUp:
      return "set-up";
    case GroupStep::kConvert:
      return "convert";
    case GroupStep::kReadMetadata:
      return "read metadata";
    case GroupStep::kRegister:
      return "register";
    case GroupStep::kPlace:
      return "place";
    case GroupStep::kMeasureResidual:
      return "measure residual";
    case GroupStep::kWriteRadiance:
      return "write radiance product";
    case GroupStep::kWriteReflectance:
      return "write reflectance product";
    case GroupStep::kPositionList:
      return "position list";
  }
  return "?";
}

ProductsSummary RunGroupPipeline(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report,
                                 const GroupStepHook& hook) {
  return GroupPipeline(request, exiftool, report, hook).Run();
}

ProductsSummary cal_Image(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report) {
  return RunGroupPipeline(request, exiftool, report);
}

int cal_Image_F(const fs::path& tif_input_path, const fs::path& tif_output_path_f, int channel_num,
                const std::vector<double>& gray_L, const std::vector<double>& gray_f, ExifToolSession& exiftool,
                RunReport& report) {
  (void)channel_num;  // each product's own band count rules
  rzcal::create_directory(tif_output_path_f);
  const PathList products = getFileName_RZ300_Multi(tif_input_path, ".tif");
  report.Stage(tr("reflectance"), static_cast<int>(products.size()));
  for (std::size_t i = 0; i < products.size(); ++i) {
    StopIfRequested(report);
    const fs::path& product = products[i];
    const std::vector<cv::Mat> bands = ReadGeoTiffBands(product, CV_16U);
    if (bands.size() > gray_L.size() || bands.size() > gray_f.size()) {
      throw std::runtime_error(product.filename().string() + ": " + std::to_string(bands.size()) +
                               " bands, but panel values for " +
                               std::to_string(std::min(gray_L.size(), gray_f.size())));
    }
    std::vector<std::string> descriptions = GeoTiffBandDescriptions(product);
    std::vector<NamedPlane> planes;
    for (std::size_t j = 0; j < bands.size(); ++j) {
      cv::Mat radiance;
      bands[j].convertTo(radiance, CV_32F);
      const float panel_radiance = static_cast<float>(gray_L[j]), panel_reflectance = static_cast<float>(gray_f[j]);
      cv::Mat reflectance(radiance.size(), CV_32F);
      for (int row = 0; row < radiance.rows; ++row) {
        const float* r = radiance.ptr<float>(row);
        float* out = reflectance.ptr<float>(row);
        for (int col = 0; col < radiance.cols; ++col) out[col] = r[col] / 65535.0f / panel_radiance * panel_reflectance;
      }
      planes.push_back({reflectance, descriptions[j]});
    }
    const ExifToolCommands copy_tags = [source = fs::absolute(product)](const fs::path& written) {
      return std::vector<std::vector<std::string>>{TagCopyArguments(source, written)};
    };
    WriteTaggedProduct(tif_output_path_f / product.filename(), planes, SampleType::kFloat32, copy_tags, exiftool);
    ReportProgress(report, i + 1, products.size());
  }
  return static_cast<int>(products.size());
}

}  // namespace rzcal
