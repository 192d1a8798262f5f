// One kernel for the models' element-wise runs between convolutions: an optional scalar
// affine step, hard-swish (x * clip(x + a, lo, hi) / d) and another optional scalar affine
// step. The model graph is rewritten in memory to call it; every step is the same float
// operation in the same order as the separate nodes, so outputs stay bit for bit the same
// while the tensor is read and written once instead of up to eight times.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

namespace tessmark::ocr_engine {

inline constexpr const char* kFusedOpDomain = "tessmark.ocr";

// Pages straight from the kernel, given back on release: a model-sized buffer from the
// heap would stay resident after the session is built.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const { return true; }
};
using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

struct FusedModel {
  PageString bytes;       // the rewritten model
  std::size_t fused = 0;  // chains replaced, or fused nodes left in the blocked layout
  bool optimized = false;  // saved by the runtime after its optimisation for this machine
};

// The model with each such chain replaced by one fused node; nothing when the bytes are
// not a model this reader follows or hold no chain (the file is then loaded as it is).
std::optional<FusedModel> ocr_fuse_activation_chains(std::string_view model_bytes);

// The same model after ONNX Runtime's own optimisation (saved by a first session) with
// the layout conversions around each fused node taken out where it can read the blocked
// channel layout directly: a scalar step per element gives the same floats in any order
// of the elements, and with a channel count that is a multiple of every block width
// there are no padding lanes. Nothing when no such node is found.
std::optional<FusedModel> ocr_keep_blocked_layout(std::string_view optimized_model_bytes);

// The operator domain holding the fused kernel, made once per process and never released
// (sessions may hold it as long as the runtime stays loaded).
OrtCustomOpDomain* ocr_fused_op_domain(const OrtApi& api);

}  // namespace tessmark::ocr_engine
