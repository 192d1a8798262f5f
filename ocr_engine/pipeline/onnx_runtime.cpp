// Loading ONNX Runtime with dlopen and the session, tensor and run-option wrappers.
#include "ocr_engine/pipeline/onnx_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "ocr_engine/pipeline/fused_activation.h"
#include "support/text.h"

namespace tessmark::ocr_engine {

namespace {

// Gets the runtime's C API table out of a library opened at run time and turns model files into
// checked sessions that take one float tensor and return the first output. Control runs from
// OnnxRuntime::load through ocr_build_onnx_session to OcrModelSession::run, whose result
// ocr_extract_f32_tensor views in place. A call that fails hands back an OrtStatus that must be
// released exactly once, through status_error, status_message or ReleaseStatus directly. The
// process-wide runtime is shared state and is touched only under the mutex below.
std::mutex g_load_mutex;
// This reference keeps the environment alive after the last session or caller has dropped its own.
std::shared_ptr<OnnxRuntime> g_runtime;  // first successful load, kept for the process

// A code of 0 marks an error raised here instead of one reported by an OrtStatus.
OcrError runtime_error(std::string message, int code = 0) {
  return OcrError{OcrErrorKind::kRuntime, std::move(message), code};
}

}  // namespace

// The message text belongs to the status, so text and code are copied into the error before the
// release. The caller must not touch the status afterwards.
OcrError OnnxRuntime::status_error(OrtStatus* status) const {
  OcrError e = runtime_error(api_->GetErrorMessage(status), static_cast<int>(api_->GetErrorCode(status)));
  api_->ReleaseStatus(status);
  return e;
}

// Consumes the status as status_error does, but drops the code, since the callers build their own
// error around the text.
std::string OnnxRuntime::status_message(OrtStatus* status) const {
  std::string text = api_->GetErrorMessage(status);
  api_->ReleaseStatus(status);
  return text;
}

// The lock is held for the whole load, so two threads cannot each create an environment. A failed
// load leaves g_runtime null, and the next call tries again, possibly with another path.
OcrResult<std::shared_ptr<OnnxRuntime>> OnnxRuntime::load(const std::filesystem::path& library) {
  std::lock_guard lock(g_load_mutex);
  if (g_runtime) return g_runtime;
  // RTLD_LOCAL keeps its symbols out of the global namespace; it is never closed
  // because its thread pools may outlive any one owner.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and building a std::string from null is undefined, hence the
    // substitute text.
    const char* why = ::dlerror();
    return std::unexpected(runtime_error(std::string("failed to load ONNX Runtime: ") + (why ? why : "unknown error")));
  }
  using GetApiBaseFn = const OrtApiBase* (*)();
  // This is the one symbol the load cannot do without; every other runtime call but the optional
  // CPU provider function goes through the table it leads to.
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    return std::unexpected(runtime_error("failed to load ONNX Runtime: OrtGetApiBase not found in " + library.string()));
  }
  const OrtApiBase* base = get_base();
  // ORT_API_VERSION is fixed by the header at compile time. A library older than that header
  // answers null, which is reported below along with the library's own version.
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    return std::unexpected(runtime_error("failed to load ONNX Runtime: API version " + std::to_string(ORT_API_VERSION) +
                                         " not supported by " + std::string(base ? base->GetVersionString() : "?")));
  }
  // The constructor is private, so std::make_shared could not reach it. From here on the
  // destructor cleans up whatever a failed step leaves behind.
  std::shared_ptr<OnnxRuntime> rt(new OnnxRuntime());
  rt->api_ = api;
  // May be null when the library does not export it; ocr_build_onnx_session tests for that before
  // calling.
  rt->append_cpu_ = reinterpret_cast<AppendCpuFn>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  // Every failure of a load says so, whichever step it was.
  auto load_failed = [&](OrtStatus* s) {
    // Relies on api_ having been set above, because status_error reads the message through it.
    OcrError e = rt->status_error(s);
    e.message = "failed to load ONNX Runtime: " + e.message;
    return std::unexpected(std::move(e));
  };
  if (OrtStatus* s = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "tessmark-ocr", &rt->env_)) return load_failed(s);
  // The default allocator belongs to the runtime, which is why the destructor does not release it.
  if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&rt->allocator_)) return load_failed(s);
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->cpu_memory_))
    return load_failed(s);
  // Published only after every step has succeeded, so later callers cannot receive a half-built
  // runtime.
  g_runtime = rt;
  return rt;
}

// Each pointer is tested because load may give up before it was created. The library handle stays
// open, so the API table is still valid here.
OnnxRuntime::~OnnxRuntime() {
  if (cpu_memory_) api_->ReleaseMemoryInfo(cpu_memory_);
  if (env_) api_->ReleaseEnv(env_);
}

// The options' deleter holds a bare pointer to the API table, so the control also keeps a
// reference to the runtime. As options_ is declared after runtime_, it is destroyed first.
OcrResult<OcrRunControl> OcrRunControl::create(std::shared_ptr<OnnxRuntime> runtime) {
  OrtRunOptions* raw = nullptr;
  if (OrtStatus* s = runtime->api().CreateRunOptions(&raw)) return std::unexpected(runtime->status_error(s));
  OcrRunControl control;
  control.options_ = std::unique_ptr<OrtRunOptions, Release>(raw, Release{&runtime->api()});
  // Moved last, because the line above still reads the API table through runtime.
  control.runtime_ = std::move(runtime);
  return control;
}

// The request stays set on these options, so a terminated control should not be used for another
// run. A failure to set it is dropped, as there is no result to carry it.
void OcrRunControl::terminate() {
  if (OrtStatus* s = runtime_->api().RunOptionsSetTerminate(options_.get())) runtime_->api().ReleaseStatus(s);
}

// An empty shape gives "[]". Shapes taken from a model's declaration may hold -1 for a dimension
// that is not fixed, and it is printed as it is.
std::string F32TensorView::shape_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::string ocr_element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "Complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "Complex128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN: return "Float8E4M3FN";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ: return "Float8E4M3FNUZ";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2: return "Float8E5M2";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ: return "Float8E5M2FNUZ";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4: return "Uint4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4: return "Int4";
    // Also catches element types added by newer runtime headers; the name goes only into messages,
    // so nothing depends on telling them apart.
    default: return "Undefined";
  }
}

namespace {

const char* onnx_type_name(ONNXType t) {
  switch (t) {
    case ONNX_TYPE_TENSOR: return "Tensor";
    case ONNX_TYPE_SEQUENCE: return "Sequence";
    case ONNX_TYPE_MAP: return "Map";
    case ONNX_TYPE_OPAQUE: return "Opaque";
    case ONNX_TYPE_SPARSETENSOR: return "SparseTensor";
    case ONNX_TYPE_OPTIONAL: return "Optional";
    default: return "Unknown";
  }
}

// Frees a runtime object on every way out of a scope. ReleaseMember names a field of the API
// table, so the function to call is looked up in the table when the destructor runs. The create
// calls fill p through its address, and null means there is nothing to release. It must not be
// copied, or both copies would release the same object.
template <class T, auto ReleaseMember>
struct OrtOwned {
  const OrtApi* api;
  T* p = nullptr;
  ~OrtOwned() {
    if (p) (api->*ReleaseMember)(p);
  }
};

// Tensor check of a model input or output, in the fixed order of its messages.
std::expected<void, OcrError> check_tensor(const OnnxRuntime& rt, OrtTypeInfo* info, const char* kind,
                                           const std::string& name, std::size_t expected_rank,
                                           const std::filesystem::path& path) {
  const OrtApi& api = rt.api();
  auto invalid = [](std::string m) { return std::unexpected(OcrError{OcrErrorKind::kInvalidConfig, std::move(m), 0}); };
  // A failed query is not returned as such: the type stays unknown and ends in the "must be a
  // tensor" message below.
  ONNXType onnx_type = ONNX_TYPE_UNKNOWN;
  if (OrtStatus* s = api.GetOnnxTypeFromTypeInfo(info, &onnx_type)) api.ReleaseStatus(s);
  // Points into info and is not released separately, so info must outlive it.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (OrtStatus* s = api.CastTypeInfoToTensorInfo(info, &tensor)) {
    api.ReleaseStatus(s);
    tensor = nullptr;
  }
  if (onnx_type != ONNX_TYPE_TENSOR || !tensor) {
    return invalid("model " + std::string(kind) + " `" + name + "` must be a tensor, got `" + onnx_type_name(onnx_type) +
                   "` (model=" + path.string() + ")");
  }
  std::size_t rank = 0;
  ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (OrtStatus* s = api.GetDimensionsCount(tensor, &rank)) return std::unexpected(rt.status_error(s));
  if (OrtStatus* s = api.GetTensorElementType(tensor, &elem)) return std::unexpected(rt.status_error(s));
  std::vector<std::int64_t> dims(rank);
  // A scalar has rank 0 and no dimensions to fetch.
  if (rank) {
    if (OrtStatus* s = api.GetDimensions(tensor, dims.data(), rank)) return std::unexpected(rt.status_error(s));
  }
  // Rank is checked before element type, so a model wrong in both gets the rank message. That
  // message still shows the type: an Int64 tensor of shape 2 by 5 reads "Tensor<Int64>[2, 5]".
  if (rank != expected_rank) {
    // Built without data, only to borrow shape_text.
    F32TensorView shape_only{nullptr, dims, {}};
    const std::string type_text = "Tensor<" + ocr_element_type_name(elem) + ">" + shape_only.shape_text();
    return invalid("model " + std::string(kind) + " `" + name + "` rank mismatch: expected " +
                   std::to_string(expected_rank) + ", got " + std::to_string(rank) + " (type=" + type_text +
                   ", model=" + path.string() + ")");
  }
  if (elem != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return invalid("model " + std::string(kind) + " `" + name + "` dtype mismatch: expected Float32, got " +
                   ocr_element_type_name(elem) + " (model=" + path.string() + ")");
  }
  return {};
}

// Splits the embedded "character" metadata into entries; nothing when it holds only
// white space.
std::optional<std::vector<std::string>> split_characters(const std::string& text) {
  bool has_visible = false;
  // The bytes are read as unsigned char because std::isspace is undefined for negative values,
  // which bytes of UTF-8 text can be where char is signed.
  for (unsigned char c : text) {
    if (!std::isspace(c)) {
      has_visible = true;
      break;
    }
  }
  if (!has_visible) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // Empty lines in the middle are kept, so later entries keep their positions, while a final
  // newline adds no entry: "a\r\nb\n\nc\n" gives "a", "b", "" and "c". An entry that is a single
  // space also survives, since only line ends are removed.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The last line has no newline after it and is taken whole, including a trailing carriage
    // return.
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // Strips one carriage return at most; the first test keeps an empty line from looking at the
    // byte before it.
    if (end > start && text[end - 1] == '\r') --end;
    out.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

// The fused model as the runtime optimises it, saved by a throw-away session into an
// in-memory file, with the layout conversions around the fused nodes taken out. The
// options then load it as it is (it is optimised already). Nothing on any failure: the
// caller loads the fused model the usual way.
std::optional<FusedModel> blocked_layout_model(const OrtApi& api, OrtEnv* env, OrtSessionOptions* so,
                                               const FusedModel& fused) {
  const int fd = ::memfd_create("ocr-optimized-model", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The runtime wants a file name, and this one leads back to the in-memory file, so nothing is
  // written to disk.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::optional<FusedModel> out;
  // Releases a failed status and returns whether the call succeeded.
  auto ignore = [&](OrtStatus* s) {
    if (s) api.ReleaseStatus(s);
    return s == nullptr;
  };
  if (ignore(api.SetOptimizedModelFilePath(so, path.c_str()))) {
    OrtSession* first = nullptr;
    // Creating the session is what makes the runtime optimise the model and write it to the path
    // set above; the session itself is not run.
    const bool saved = ignore(api.CreateSessionFromArray(env, fused.bytes.data(), fused.bytes.size(), so, &first));
    if (first) api.ReleaseSession(first);
    // The caller builds the real session from the same options, so the save path is taken off
    // again even when the session failed, and a result is kept only if that worked.
    const bool reset = ignore(api.SetOptimizedModelFilePath(so, ""));
    struct stat st{};
    // The size is read after the session has written the file. An empty file is ruled out because
    // mmap rejects a zero length.
    if (saved && reset && ::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        // The mapping ends on the next line, so the result has to hold its own bytes.
        out = ocr_keep_blocked_layout(std::string_view(static_cast<const char*>(mapped), size));
        ::munmap(mapped, size);
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Works in stages: set the options, choose which form of the model to load, create the session
// with fallbacks, check its input and first output, then read the character list. A rewritten
// model that cannot be made or is refused in its optimised form is no error by itself; a simpler
// form is tried.
OcrResult<OcrModelSession> ocr_build_onnx_session(std::shared_ptr<OnnxRuntime> runtime,
                                                  const std::filesystem::path& model_path,
                                                  const OcrRuntimeOptions& options, bool is_detector,
                                                  std::optional<FusedModel>* prepared) {
  const OrtApi& api = runtime->api();
  // Names the step that failed and reports it as a configuration error with code 0, where
  // status_error would keep the runtime's code.
  auto wrap = [&](const char* what, OrtStatus* s) {
    return std::unexpected(
        OcrError{OcrErrorKind::kInvalidConfig, std::string("failed to ") + what + ": " + runtime->status_message(s), 0});
  };
  OrtOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions> so{&api};
  if (OrtStatus* s = api.CreateSessionOptions(&so.p)) return std::unexpected(runtime->status_error(s));
  if (OrtStatus* s = api.SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL)) {
    return wrap("set graph optimization level", s);
  }
  // Unset and 0 both leave the runtime's default. The cap of 1048576 is applied before the
  // narrowing to int: a request of 4294967297 would otherwise typically become 1.
  if (options.intra_threads && *options.intra_threads != 0) {
    if (OrtStatus* s = api.SetIntraOpNumThreads(so.p, static_cast<int>(std::min<std::size_t>(*options.intra_threads, 1 << 20)))) {
      return wrap("set intra-op thread count", s);
    }
  }
  if (options.inter_threads && *options.inter_threads != 0) {
    if (OrtStatus* s = api.SetInterOpNumThreads(so.p, static_cast<int>(std::min<std::size_t>(*options.inter_threads, 1 << 20)))) {
      return wrap("set inter-op thread count", s);
    }
  }
  // Spinning threads wait for work in a busy loop, trading processor time for latency. The setting
  // covers both thread pools.
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    if (OrtStatus* s = api.AddSessionConfigEntry(so.p, key, options.allow_spinning ? "1" : "0")) {
      return wrap("set thread spinning", s);
    }
  }
  {
    // The arena choice goes to the session options and, when the library exports the function, to
    // the CPU provider as well. The second call is made only if the first succeeded, so at most
    // one status needs handling.
    OrtStatus* s = options.enable_cpu_mem_arena ? api.EnableCpuMemArena(so.p) : api.DisableCpuMemArena(so.p);
    if (!s && runtime->append_cpu()) s = runtime->append_cpu()(so.p, options.enable_cpu_mem_arena ? 1 : 0);
    if (s) return wrap("register CPU execution provider", s);
  }

  // The models' element-wise runs go through one fused kernel when the graph has them;
  // any other model loads from its file as it is.
  std::optional<FusedModel> fused;
  // With a null domain neither a prepared model nor a rewrite is used, and the model loads from
  // its file.
  OrtCustomOpDomain* domain = options.fuse_activations ? ocr_fused_op_domain(api) : nullptr;
  if (domain && prepared && *prepared) {
    fused = std::move(*prepared);
  } else if (domain) {
    // Mapped, not read: a model-sized heap buffer would stay resident afterwards.
    const int fd = ::open(model_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // A file that cannot be opened or is empty leaves fused unset without an error; the load by
    // path further down then reports the problem.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        fused = ocr_fuse_activation_chains(std::string_view(static_cast<const char*>(mapped), size));
        ::munmap(mapped, size);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  std::optional<FusedModel> blocked;  // optimised for this machine already: loaded as it is
  if (fused) {
    // Must come before any session is created from the rewritten model, including the throw-away
    // one in blocked_layout_model, because the fused nodes are resolved through this domain.
    if (OrtStatus* s = api.AddCustomOpDomain(so.p, domain)) return wrap("register fused kernels", s);
    // A model that is optimised already, such as one handed over from an earlier call, skips the
    // throw-away session.
    if (fused->optimized) {
      blocked = std::move(fused);
      // An optional that was moved from still tests true, so without this reset the fallback below
      // would try to load its emptied bytes. With it, a refused model falls back to the file.
      fused.reset();
    } else if (options.keep_blocked_layout) {
      // If this yields nothing, fused is untouched and is loaded with full optimisation.
      blocked = blocked_layout_model(api, runtime->env(), so.p, *fused);
    }
  }
  OrtSession* raw_session = nullptr;
  if (blocked) {
    // The saved bytes have been through the optimiser once, so its passes are turned off for this
    // load.
    if (OrtStatus* s = api.SetSessionGraphOptimizationLevel(so.p, ORT_DISABLE_ALL)) {
      return wrap("set graph optimization level", s);
    }
    // A rewritten graph the runtime refuses leaves the model it was made from.
    if (OrtStatus* s = api.CreateSessionFromArray(runtime->env(), blocked->bytes.data(), blocked->bytes.size(), so.p,
                                                  &raw_session)) {
      api.ReleaseStatus(s);
      raw_session = nullptr;
      // Cleared so that blocked_nodes and prepared describe only a model that really loaded. The
      // optimisation level then goes back up, because the fallback has not been optimised yet.
      blocked.reset();
      if (OrtStatus* s2 = api.SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL)) {
        return wrap("set graph optimization level", s2);
      }
    }
  }
  // Three cases: a session made above counts as success, otherwise the fused bytes are loaded,
  // otherwise the file. A null status means raw_session is set.
  if (OrtStatus* s = raw_session ? nullptr
                     : fused     ? api.CreateSessionFromArray(runtime->env(), fused->bytes.data(), fused->bytes.size(),
                                                              so.p, &raw_session)
                                 : api.CreateSession(runtime->env(), model_path.c_str(), so.p, &raw_session)) {
    // The file is looked at only after a failure, to give a missing model a plain message. That
    // path does not go through status_error, so it releases the status itself.
    struct stat st{};
    if (::stat(model_path.c_str(), &st) != 0) {
      api.ReleaseStatus(s);
      return std::unexpected(runtime_error("File at `" + model_path.string() + "` does not exist"));
    }
    return std::unexpected(runtime->status_error(s));
  }
  OcrModelSession out;
  out.runtime = runtime;
  const OrtApi* api_ptr = &api;
  // From here on every early return releases the session. The deleter needs only the API table,
  // which stays valid because the library is not unloaded.
  out.session = std::shared_ptr<OrtSession>(raw_session, [api_ptr](OrtSession* p) { api_ptr->ReleaseSession(p); });
  out.model_path = model_path;
  if (blocked) out.blocked_nodes = blocked->fused;
  // Set before the input and output checks, so it is updated even if the model is rejected below.
  // It becomes empty when the file was loaded directly.
  if (prepared) *prepared = blocked ? std::move(blocked) : std::move(fused);

  // Copies a string allocated by the runtime and gives the original back to the same allocator;
  // null gives an empty string. The metadata value further down goes through it too.
  auto take_name = [&](char* name) {
    std::string text = name ? name : "";
    if (name) {
      if (OrtStatus* s = api.AllocatorFree(runtime->allocator(), name)) api.ReleaseStatus(s);
    }
    return text;
  };

  std::size_t n_inputs = 0, n_outputs = 0;
  if (OrtStatus* s = api.SessionGetInputCount(raw_session, &n_inputs)) return std::unexpected(runtime->status_error(s));
  // OcrModelSession::run feeds exactly one tensor, so a model with further inputs could not be
  // run. Detectors are held to this as well.
  if (n_inputs != 1) {
    return std::unexpected(OcrError{OcrErrorKind::kInvalidConfig,
                                    "recognition model must expose exactly one input, got " + std::to_string(n_inputs) +
                                        " (model=" + model_path.string() + ")",
                                    0});
  }
  {
    char* name = nullptr;
    if (OrtStatus* s = api.SessionGetInputName(raw_session, 0, runtime->allocator(), &name)) {
      return std::unexpected(runtime->status_error(s));
    }
    out.input_name = take_name(name);
    OrtOwned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> info{&api};
    if (OrtStatus* s = api.SessionGetInputTypeInfo(raw_session, 0, &info.p)) return std::unexpected(runtime->status_error(s));
    // Detector and recogniser both take a four-dimensional input.
    if (auto r = check_tensor(*runtime, info.p, "input", out.input_name, 4, model_path); !r) return std::unexpected(r.error());
  }
  if (OrtStatus* s = api.SessionGetOutputCount(raw_session, &n_outputs)) return std::unexpected(runtime->status_error(s));
  if (n_outputs == 0) {
    return std::unexpected(OcrError{OcrErrorKind::kInvalidConfig,
                                    "recognition model must expose at least one output (model=" + model_path.string() + ")",
                                    0});
  }
  // All names are collected, but only the first output is type-checked here and requested by run.
  for (std::size_t i = 0; i < n_outputs; ++i) {
    char* name = nullptr;
    if (OrtStatus* s = api.SessionGetOutputName(raw_session, i, runtime->allocator(), &name)) {
      return std::unexpected(runtime->status_error(s));
    }
    out.output_names.push_back(take_name(name));
  }
  {
    OrtOwned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> info{&api};
    if (OrtStatus* s = api.SessionGetOutputTypeInfo(raw_session, 0, &info.p)) return std::unexpected(runtime->status_error(s));
    // A detector's first output must have four dimensions and a recogniser's three, as in [1, 25,
    // 6625].
    if (auto r = check_tensor(*runtime, info.p, "output", out.output_names[0], is_detector ? 4 : 3, model_path); !r) {
      return std::unexpected(r.error());
    }
  }

  // Any failure here only means that the model carries no character list.
  OrtOwned<OrtModelMetadata, &OrtApi::ReleaseModelMetadata> meta{&api};
  if (OrtStatus* s = api.SessionGetModelMetadata(raw_session, &meta.p)) {
    api.ReleaseStatus(s);
  } else {
    char* value = nullptr;
    if (OrtStatus* s = api.ModelMetadataLookupCustomMetadataMap(meta.p, runtime->allocator(), "character", &value)) {
      // A model without the key is not an error: the lookup then succeeds with a null value, and
      // embedded_characters stays unset.
      api.ReleaseStatus(s);
    } else if (value) {
      std::string text = take_name(value);
      // Text that is not valid UTF-8 is ignored as a whole, with the same outcome as a missing
      // list.
      if (is_valid_utf8(text)) out.embedded_characters = split_characters(text);
    }
  }
  return out;
}

// The tensor is laid over the caller's buffer, which must therefore stay alive and unchanged until
// the call returns, and must be large enough for shape. A null run_control runs with default
// options. The returned handle owns the output.
OcrResult<OrtValueHandle> OcrModelSession::run(std::span<float> input, std::span<const std::int64_t> shape,
                                               OrtRunOptions* run_control) const {
  const OrtApi& api = runtime->api();
  OrtValue* in = nullptr;
  if (OrtStatus* s = api.CreateTensorWithDataAsOrtValue(runtime->cpu_memory(), input.data(), input.size_bytes(),
                                                        shape.data(), shape.size(),
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in)) {
    return std::unexpected(runtime->status_error(s));
  }
  // Takes ownership at once, so each return below releases the input tensor; the caller's buffer
  // is not freed with it.
  OrtValueHandle in_handle(&api, in);
  if (output_names.empty()) {
    return std::unexpected(OcrError{OcrErrorKind::kDecode,
                                    "ONNX session has no output names (model=" + model_path.string() + ")", 0});
  }
  // These pointers borrow from this object's strings and are needed only during the run.
  const char* in_names[] = {input_name.c_str()};
  const char* out_names[] = {output_names[0].c_str()};
  const OrtValue* inputs[] = {in};
  // Passing null asks the runtime to allocate the output itself.
  OrtValue* out = nullptr;
  if (OrtStatus* s = api.Run(session.get(), run_control, in_names, inputs, 1, out_names, 1, &out)) {
    return std::unexpected(runtime->status_error(s));
  }
  if (!out) {
    return std::unexpected(OcrError{OcrErrorKind::kDecode,
                                    "ONNX session output `" + output_names[0] + "` not found in run results (model=" +
                                        model_path.string() + ")",
                                    0});
  }
  return OrtValueHandle(&api, out);
}

// Returns false when the options could not be prepared or the run failed. The shape must be one
// the model accepts.
bool OcrModelSession::release_free_arena(std::span<const std::int64_t> small_shape) const {
  // The runtime shrinks an arena only at the end of a run that asks for it, so a run on a
  // small zero input does it; what that run allocates stays in the first region.
  auto control = OcrRunControl::create(runtime);
  if (!control) return false;
  const OrtApi& api = runtime->api();
  if (OrtStatus* s = api.AddRunConfigEntry(control->get(), "memory.enable_memory_arena_shrinkage", "cpu:0")) {
    api.ReleaseStatus(s);
    return false;
  }
  std::size_t count = 1;
  // Dimensions must not be negative, as the cast would turn them into huge counts. A shape of 1,
  // 3, 32, 32 gives 3072 floats, or 12288 bytes.
  for (std::int64_t d : small_shape) count *= static_cast<std::size_t>(d);
  std::vector<float> zeros(count, 0.0f);
  // The output is of no interest and is released as soon as success has been read from it.
  return run(zeros, small_shape, control->get()).has_value();
}

// Checks kind, device and element type before touching the data, because the final cast to float
// relies on all three. The view copies the shape but not the values, so the handle must outlive
// it.
std::expected<F32TensorView, std::string> ocr_extract_f32_tensor(const OnnxRuntime& rt, const OrtValueHandle& value) {
  const OrtApi& api = rt.api();
  ONNXType type = ONNX_TYPE_UNKNOWN;
  if (OrtStatus* s = api.GetValueType(value.get(), &type)) return std::unexpected(rt.status_message(s));
  if (type != ONNX_TYPE_TENSOR) {
    return std::unexpected(std::string("Cannot extract a Tensor<Float32> from ") + onnx_type_name(type));
  }
  const OrtMemoryInfo* mem = nullptr;
  if (OrtStatus* s = api.GetTensorMemoryInfo(value.get(), &mem)) return std::unexpected(rt.status_message(s));
  // The query below returns no status, so the variable starts with a defined value.
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  api.MemoryInfoGetDeviceType(mem, &device);
  if (device != OrtMemoryInfoDeviceType_CPU) {
    return std::unexpected("Cannot extract from value on device `" + std::to_string(static_cast<int>(device)) +
                           "`, which is not CPU accessible");
  }
  OrtOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo> info{&api};
  if (OrtStatus* s = api.GetTensorTypeAndShape(value.get(), &info.p)) return std::unexpected(rt.status_message(s));
  ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (OrtStatus* s = api.GetTensorElementType(info.p, &elem)) return std::unexpected(rt.status_message(s));
  if (elem != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected("Cannot extract Tensor<Float32> from Tensor<" + ocr_element_type_name(elem) + ">");
  }
  std::size_t rank = 0;
  if (OrtStatus* s = api.GetDimensionsCount(info.p, &rank)) return std::unexpected(rt.status_message(s));
  F32TensorView view;
  view.shape.resize(rank);
  if (rank) {
    if (OrtStatus* s = api.GetDimensions(info.p, view.shape.data(), rank)) return std::unexpected(rt.status_message(s));
  }
  view.strides.assign(rank, 1);
  // Works backwards from the last dimension, whose stride is 1. For [1, 25, 6625] it sets 6625 and
  // then 25 * 6625 = 165625, giving [165625, 6625, 1]. With rank 0 or 1 the loop body does not
  // run.
  for (std::size_t i = rank; i-- > 1;) view.strides[i - 1] = view.strides[i] * view.shape[i];
  void* data = nullptr;
  // The pointer is writable, but the view exposes it as const, so readers cannot alter the output
  // through it.
  if (OrtStatus* s = api.GetTensorMutableData(value.get(), &data)) return std::unexpected(rt.status_message(s));
  view.data = static_cast<const float*>(data);
  return view;
}


}  // namespace tessmark::ocr_engine
