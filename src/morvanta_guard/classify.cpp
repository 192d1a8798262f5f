// The one entry through which the program asks the model about a text: cheap checks
// first, then the installation (hashed once per state of the files), then the worker.
#include "morvanta_guard/morvanta_guard.h"
#include "platform/processes.h"
#include "support/text.h"

namespace tessmark::morvanta_guard {
namespace {

namespace pa = privacy_model_assets;

// Decides whether a text may go to the model worker and collects what the worker needs.
// privacy_model_classify_text judges the request's own fields first, then calls prepare, which
// snapshots the model files and runtime and verifies them only when they differ from the last
// verified set. The WorkerLaunch carries those snapshots on, so worker_classify can notice a later
// change. The worker generation is read before the slow steps, so a global stop during them ends
// the request as cancelled. The snapshot list is read by position, with the model first and the
// runtime appended last.
std::expected<WorkerLaunch, pa::ModelFault> prepare(const CancelFlag& cancel) {
  if (cancel && cancel->load()) return std::unexpected(pa::ModelFault::cancelled());
  if (pa::privacy_model_preparing()) return std::unexpected("privacy_model_not_ready");
  auto folder = pa::privacy_model_folder();
  if (!folder) return std::unexpected(folder.error());
  if (!pa::privacy_model_installation_read(*folder)) return std::unexpected("privacy_model_not_ready");
  // The worker is this same program started with a switch, so its own path has to be known.
  const std::string exe = platform::system_processes().self_executable();
  if (exe.empty()) return std::unexpected(pa::ModelFault::runtime_missing());
  auto runtime = pa::privacy_model_runtime_locate();
  if (!runtime) return std::unexpected(runtime.error());
  auto current = pa::privacy_model_files_snapshot(*folder);
  if (!current) return std::unexpected(current.error());
  auto rt_snap = pa::file_snapshot(*runtime, true);
  if (!rt_snap) return std::unexpected(rt_snap.error());
  current->push_back(*rt_snap);
  if (pa::verified_files() != current) {
    if (auto v = pa::privacy_model_verify_installation(*folder, cancel); !v) return std::unexpected(v.error());
    if (auto r = pa::privacy_model_runtime_verify(*runtime); !r) return std::unexpected(r.error());
    // Takes the snapshots again after hashing, so a file replaced during the check is not recorded
    // as verified. The folder's list lacks the runtime, which is therefore compared on its own
    // with the last entry.
    auto again = pa::privacy_model_files_snapshot(*folder);
    auto rt_again = pa::file_snapshot(*runtime, true);
    if (!again || !rt_again || !std::equal(again->begin(), again->end(), current->begin()) || *rt_again != current->back())
      return std::unexpected(pa::ModelFault::verification_failed());
    pa::set_verified_files(*current);
  }
  auto exe_snap = pa::privacy_worker_executable_snapshot(exe);
  if (!exe_snap) return std::unexpected(exe_snap.error());
  WorkerLaunch launch{exe, *folder / "model_int8.onnx", *runtime, *exe_snap, (*current)[0],
                      {(*current)[1], (*current)[2], (*current)[3]}};
  // Covers the time since the snapshots were taken, including a preparation of the model that
  // began meanwhile.
  if (!worker_files_current(launch)) return std::unexpected("privacy_model_not_ready");
  return launch;
}

}  // namespace

std::expected<Classification, ClassifyFailure> privacy_model_classify_text(const ClassifyRequest& request) {
  const std::uint64_t generation = worker_generation();
  if (request.cancel && request.cancel->load()) return std::unexpected(classify_cancelled());
  if (request.provider != "morvanta_guard") return std::unexpected("privacy_model_invalid_provider");
  // The limit counts bytes, not characters.
  if (request.text.size() > kModelTextLimit) return std::unexpected("privacy_model_input_too_large");
  if (trim_unicode_white_space(request.text).empty()) return std::unexpected("privacy_model_no_text");
  if (!request.enabled) return std::unexpected("privacy_model_disabled");
  if (request.stage) request.stage(0);
  auto launch = prepare(request.cancel);
  if (!launch) {
    using Kind = pa::ModelFault::Kind;
    ClassifyFailure fault = launch.error().kind == Kind::kCancelled ? classify_cancelled() : launch.error();
    if (fault.kind == Kind::kVerificationFailed) {
      pa::PrivacyModelStatus status;
      status.phase = "error";
      status.error = fault.code;
      status.total_bytes = pa::model_config().total_bytes();
      status.runtime_available = true;
      pa::privacy_model_status_emit(nullptr, status);
    }
    // Without a cancel flag, a failed preparation also stops the shared worker. That raises the
    // generation, so other requests still running under the old one end as cancelled.
    if (!request.cancel) worker_stop_global();
    // A cancel raised during preparation takes precedence over whatever fault it ended with.
    if (request.cancel && request.cancel->load()) fault = classify_cancelled();
    return std::unexpected(fault);
  }
  if (request.cancel && request.cancel->load()) return std::unexpected(classify_cancelled());
  return worker_classify(*launch, request.text, generation, request.cancel, request.stage);
}

}  // namespace tessmark::morvanta_guard
