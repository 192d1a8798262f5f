// The fused element-wise kernel: sessions built the engine's way (graph rewritten in
// memory) must answer bit for bit as the same model loaded from its file, for the shipped
// models and for small graphs (made by python3-onnx) of each chain form, and chains the
// kernel cannot stand in for exactly stay as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ocr_engine/pipeline/fused_activation.h"
#include "ocr_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark::ocr_engine {
namespace {

// The script writes its models into the directory given as its first argument, each named after
// the chain or stack call that makes it, and the case tables below look them up by those names.
// Apart from divisor_first, a chain computes x * clip(x + 3, 0, 6) / 6 behind a convolution with
// fixed weights: x = 1 gives 1 * 4 / 6. The flags drop or alter one step each. Clip takes its
// bounds as attributes before opset 11 and as inputs from 11 on, so clip_inputs also selects the
// opset.
constexpr const char* kMakeChains = R"PY(
import sys
import onnx
from onnx import helper, TensorProto as T
out = sys.argv[1]

def const(name, value, dims=()):
    n = 1
    for d in dims: n *= d
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name, T.FLOAT, list(dims), [value] * n))

def chain(name, pre=True, post=True, clip_inputs=False, per_channel_scale=False, divisor_first=False,
          shift_is_output=False):
    weights = helper.make_tensor("w", T.FLOAT, [8, 3, 3, 3], [((i * 37) % 11 - 5) / 7.0 for i in range(216)])
    nodes = [helper.make_node("Constant", [], ["w"], value=weights),
             helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1])]
    x = "c"
    if pre:
        nodes += [const("s1", 1.37, (1, 8, 1, 1) if per_channel_scale else (1,)), const("b1", -0.61, (1,)),
                  helper.make_node("Mul", ["s1", x], ["m1"]), helper.make_node("Add", ["m1", "b1"], ["a1"])]
        x = "a1"
    nodes += [const("three", 3.0), const("six", 6.0), helper.make_node("Add", [x, "three"], ["t"])]
    if clip_inputs:
        nodes += [const("lo", 0.0), const("hi", 6.0), helper.make_node("Clip", ["t", "lo", "hi"], ["k"])]
    else:
        nodes += [helper.make_node("Clip", ["t"], ["k"], min=0.0, max=6.0)]
    nodes += [helper.make_node("Mul", [x, "k"], ["p"]),
              helper.make_node("Div", ["six", "p"] if divisor_first else ["p", "six"], ["h"])]
    y = "h"
    if post:
        nodes += [const("s2", 0.83), const("b2", 0.29),
                  helper.make_node("Mul", ["s2", y], ["m2"]), helper.make_node("Add", ["m2", "b2"], ["y"])]
    else:
        nodes += [helper.make_node("Identity", [y], ["y"])]
    outputs = [helper.make_tensor_value_info("y", T.FLOAT, [1, 8, "h", "w"])]
    if shift_is_output:
        outputs.append(helper.make_tensor_value_info("t", T.FLOAT, [1, 8, "h", "w"]))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", T.FLOAT, [1, 3, "h", "w"])], outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11 if clip_inputs else 9)])
    model.ir_version = 7
    onnx.save(model, out + "/" + name + ".onnx")

chain("full")
chain("bare", pre=False, post=False, clip_inputs=True)
chain("pre_only", post=False)
chain("channel_scale", per_channel_scale=True)
chain("divisor_first", divisor_first=True)
chain("shift_is_output", shift_is_output=True)

def hard_swish(nodes, x, tag):
    nodes += [const("s" + tag, 1.37), const("b" + tag, -0.61), const("three" + tag, 3.0), const("six" + tag, 6.0),
              helper.make_node("Mul", ["s" + tag, x], ["m" + tag]), helper.make_node("Add", ["m" + tag, "b" + tag], ["a" + tag]),
              helper.make_node("Add", ["a" + tag, "three" + tag], ["t" + tag]),
              helper.make_node("Clip", ["t" + tag], ["k" + tag], min=0.0, max=6.0),
              helper.make_node("Mul", ["a" + tag, "k" + tag], ["p" + tag]),
              helper.make_node("Div", ["p" + tag, "six" + tag], ["h" + tag])]
    return "h" + tag

# Convolutions of `channels` outputs with a fused chain between each two; `pooled`: the
# second chain also feeds a channel mean multiplied back in, as the models' squeeze-and-excitation
# blocks do.
def stack(name, channels, pooled=False):
    def weights(tag, shape):
        n = 1
        for d in shape: n *= d
        return helper.make_node("Constant", [], [tag], value=helper.make_tensor(
            tag, T.FLOAT, shape, [((i * 37 + len(tag)) % 11 - 5) / 9.0 for i in range(n)]))
    nodes = [weights("w1", [channels, 3, 3, 3]), weights("w2", [channels, channels, 1, 1]),
             weights("w3", [channels, channels, 3, 3]),
             helper.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1])]
    h1 = hard_swish(nodes, "c1", "1")
    nodes += [helper.make_node("Conv", [h1, "w2"], ["c2"])]
    h2 = hard_swish(nodes, "c2", "2")
    if pooled:
        nodes += [helper.make_node("GlobalAveragePool", [h2], ["g"]), helper.make_node("Mul", [h2, "g"], ["se"])]
        h2 = "se"
    nodes += [helper.make_node("Conv", [h2, "w3"], ["y"], pads=[1, 1, 1, 1])]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", T.FLOAT, [1, 3, "h", "w"])],
                              [helper.make_tensor_value_info("y", T.FLOAT, [1, channels, "h", "w"])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)])
    model.ir_version = 7
    onnx.save(model, out + "/" + name + ".onnx")

stack("blocked", 32)
stack("padded_lanes", 12)
stack("pooled", 32, pooled=True)
)PY";

// The model as loaded from its file, without the rewrite.
struct PlainSession {
  // Borrowed from the runtime given to the constructor, which must outlive this object because the
  // destructor still calls through it.
  const OrtApi* api = nullptr;
  // Owned here. It stays null when creation fails, so the tests assert on it before running
  // anything.
  OrtSession* session = nullptr;
  // EXPECT is used because gtest's ASSERT macros return from the enclosing function, which a
  // constructor does not allow. A failure is recorded here and the caller stops on the null
  // session.
  PlainSession(OnnxRuntime& rt, const std::filesystem::path& path) : api(&rt.api()) {
    OrtSessionOptions* so = nullptr;
    EXPECT_EQ(api->CreateSessionOptions(&so), nullptr);
    // The thread count is the one option changed; the optimisation level stays at the runtime's
    // default.
    EXPECT_EQ(api->SetIntraOpNumThreads(so, 1), nullptr);
    EXPECT_EQ(api->CreateSession(rt.env(), path.c_str(), so, &session), nullptr);
    // The session does not refer back to the options once it is created, so they are released here
    // rather than kept for its lifetime.
    api->ReleaseSessionOptions(so);
  }
  ~PlainSession() {
    if (session) api->ReleaseSession(session);
  }
};

// Runs the reference session and returns a copy of its first output as a flat vector. The input
// and output names come from the engine session built from the same model, so both sides are fed
// and read under the same names. A failed run is recorded and yields an empty vector, which
// same_bits rejects.
std::vector<float> run_plain(OnnxRuntime& rt, const PlainSession& plain, const OcrModelSession& names,
                             std::vector<float>& input, const std::array<std::int64_t, 4>& dims) {
  const OrtApi& api = rt.api();
  OrtValue* in = nullptr;
  // The tensor wraps input's own buffer instead of copying it, hence the non-const parameter and
  // the need to leave input alive and unresized until the run is over. The length is in bytes, not
  // elements.
  EXPECT_EQ(api.CreateTensorWithDataAsOrtValue(rt.cpu_memory(), input.data(), input.size() * sizeof(float), dims.data(),
                                               4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in),
            nullptr);
  const char* in_name = names.input_name.c_str();
  const char* out_name = names.output_names[0].c_str();
  OrtValue* out = nullptr;
  const OrtValue* inputs[] = {in};
  // One output is requested by name, so a further output, such as t in the shift_is_output model,
  // takes no part in the comparison.
  OrtStatus* s = api.Run(plain.session, nullptr, &in_name, inputs, 1, &out_name, 1, &out);
  EXPECT_EQ(s, nullptr) << (s ? api.GetErrorMessage(s) : "");
  std::vector<float> result;
  // out is still null if Run failed, and result then stays empty.
  if (out) {
    OrtValueHandle handle(&api, out);
    // view points at the tensor's data, so the values are copied into result while handle is still
    // in scope.
    auto view = ocr_extract_f32_tensor(rt, handle);
    // The element count is the product of the shape: an output of 1 x 8 x 9 x 37 has 2664 values.
    std::size_t n = 1;
    for (auto d : view->shape) n *= static_cast<std::size_t>(d);
    result.assign(view->data, view->data + n);
  }
  api.ReleaseValue(in);
  return result;
}

// The engine's counterpart of run_plain, going through OcrModelSession::run. The streamed error
// text is evaluated just when the check fails, so error() is not called on a successful result.
// The empty vector returned on failure makes the caller's same_bits check fail as well.
std::vector<float> run_engine(const OcrModelSession& session, std::vector<float>& input,
                              const std::array<std::int64_t, 4>& dims) {
  auto out = session.run(input, dims, nullptr);
  EXPECT_TRUE(out.has_value()) << out.error().display();
  if (!out) return {};
  auto view = ocr_extract_f32_tensor(*session.runtime, *out);
  std::size_t n = 1;
  for (auto d : view->shape) n *= static_cast<std::size_t>(d);
  return {view->data, view->data + n};
}

// Inputs that reach every branch of the clip: noise, zeros, bands of values that land
// exactly on its bounds, and text-like columns followed by zero padding.
std::vector<std::vector<float>> inputs_for(const std::array<std::int64_t, 4>& dims) {
  // dims is batch, channels, height, width, so the width varies fastest in the flat buffer.
  const std::size_t n = static_cast<std::size_t>(dims[0] * dims[1] * dims[2] * dims[3]);
  const std::size_t w = static_cast<std::size_t>(dims[3]);
  std::vector<std::vector<float>> out(4, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const float noise = static_cast<float>((i * 2654435761u) >> 24) / 128.0f - 1.0f;
    out[0][i] = noise;
    out[1][i] = 0.0f;
    out[2][i] = std::round(noise * 8.0f) * 0.75f;
    // i % w is the column, so the same columns are filled in each row and channel: a width of 37
    // keeps columns 0 to 11 and zeroes 12 to 36.
    out[3][i] = (i % w) < w / 3 ? noise : 0.0f;
  }
  return out;
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, while two NaNs with
// the same bits match. Empty vectors are refused so that two failed runs do not pass as equal
// answers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && !a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Binary mode keeps the model's bytes as they are. A file that cannot be opened gives an empty
// string, for which ocr_fuse_activation_chains returns no value.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FusedActivation, ShippedModelsAnswerAsLoadedFromTheirFiles) {
  auto rt = testing::runtime();
  ASSERT_TRUE(rt);
  const struct {
    const char* file;
    bool detector;
    // The number of chains the rewrite must report for the file; a change in what it matches shows
    // up here even if the answers still agree.
    std::size_t chains;
    std::size_t blocked;  // of them left in the runtime's blocked layout
    // The recognition model also runs as a batch of two at another width, so one session must cope
    // with changing input shapes.
    std::vector<std::array<std::int64_t, 4>> shapes;
  } cases[] = {
      {"ch_PP-OCRv4_rec_infer.onnx", false, 28, 26, {{1, 3, 48, 320}, {2, 3, 48, 488}}},
      {"ch_PP-OCRv4_det_infer.onnx", true, 24, 23, {{1, 3, 160, 224}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = testing::models_dir() / c.file;
    // This rewrite serves the chain count alone; the session below is built from the path, not
    // from this result.
    auto fused = ocr_fuse_activation_chains(read_file(path));
    ASSERT_TRUE(fused.has_value());
    EXPECT_EQ(fused->fused, c.chains);
    auto engine_session = ocr_build_onnx_session(rt, path, {1, 1, 1, true}, c.detector);
    ASSERT_TRUE(engine_session.has_value()) << engine_session.error().display();
    // The gap between the two counts, 28 - 26 = 2 and 24 - 23 = 1, is the number of fused nodes
    // expected to read the plain layout.
    EXPECT_EQ(engine_session->blocked_nodes, c.blocked);
    PlainSession plain(*rt, path);
    ASSERT_NE(plain.session, nullptr);
    for (const auto& dims : c.shapes) {
      auto inputs = inputs_for(dims);
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "input " << k << " of " << dims[2] << "x" << dims[3]);
        auto want = run_plain(*rt, plain, *engine_session, inputs[k], dims);
        EXPECT_TRUE(same_bits(run_engine(*engine_session, inputs[k], dims), want));
      }
    }
  }
}

// Each small model is checked for whether the rewrite accepts it and then for its answers. The
// refused ones go through the same comparison, because a session must still build and agree when
// its graph is left alone.
TEST(FusedActivation, RewritesOnlyChainsItComputesExactly) {
  tessmark::testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python reads it.
  std::ofstream(dir / "make_chains.py") << kMakeChains;
  const auto made = tessmark::testing::run_process({"/usr/bin/python3", dir / "make_chains.py", dir.path()}, "", {});
  // Python's error output is shown on failure, for example when the onnx package is not installed.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto rt = testing::runtime();
  ASSERT_TRUE(rt);
  const struct {
    const char* name;
    // Whether the rewrite returns a model at all; with no chain to replace it returns no value
    // rather than an unchanged copy.
    bool fused;
  } cases[] = {
      {"full", true},           {"bare", true},
      {"pre_only", true},       {"channel_scale", true},  // the affine step before stays a node of its own
      {"divisor_first", false},  // 6 / p is not the kernel's division
      {"shift_is_output", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".onnx");
    EXPECT_EQ(ocr_fuse_activation_chains(read_file(path)).has_value(), c.fused);
    auto engine_session = ocr_build_onnx_session(rt, path, {1, 1, 1, true}, true);
    ASSERT_TRUE(engine_session.has_value()) << engine_session.error().display();
    PlainSession plain(*rt, path);
    ASSERT_NE(plain.session, nullptr);
    const std::array<std::int64_t, 4> dims{1, 3, 9, 37};  // lengths that leave a tail past the vector width
    auto inputs = inputs_for(dims);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE(k);
      auto want = run_plain(*rt, plain, *engine_session, inputs[k], dims);
      EXPECT_TRUE(same_bits(run_engine(*engine_session, inputs[k], dims), want));
    }
  }
  // Bytes that are not a model, and no bytes at all, must come back as no value and not as an
  // exception.
  EXPECT_FALSE(ocr_fuse_activation_chains("not a model").has_value());
  EXPECT_FALSE(ocr_fuse_activation_chains("").has_value());
}

// The fused node reads the blocked layout only between two layout conversions of a
// channel count with no padding lanes; a second session prepared from the first answers
// the same.
TEST(FusedActivation, KeepsTheBlockedLayoutOnlyWhereNoLaneIsPadding) {
  tessmark::testing::TempDir dir;
  std::ofstream(dir / "make_chains.py") << kMakeChains;
  const auto made = tessmark::testing::run_process({"/usr/bin/python3", dir / "make_chains.py", dir.path()}, "", {});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto rt = testing::runtime();
  ASSERT_TRUE(rt);
  const struct {
    const char* name;
    // Each stack holds two chains, so 2 is the highest count possible. Its 32 channels fill whole
    // blocks of 8 or 16, whereas 12 channels in blocks of 8 would leave 4 lanes of padding.
    std::size_t blocked;
  } cases[] = {
      {"blocked", 2},
      {"padded_lanes", 0},  // 12 channels leave padding lanes in every block width
      {"pooled", 1},        // the channel mean reads the plain layout: the second chain stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".onnx");
    // Starts empty, is filled by the first build and is then handed to the second.
    std::optional<FusedModel> prepared;
    auto engine_session = ocr_build_onnx_session(rt, path, {1, 1, 1, true}, true, &prepared);
    ASSERT_TRUE(engine_session.has_value()) << engine_session.error().display();
    EXPECT_EQ(engine_session->blocked_nodes, c.blocked);
    ASSERT_TRUE(prepared.has_value());
    // The flag must be set exactly when at least one fused node kept the blocked layout, so it is
    // false for padded_lanes.
    EXPECT_EQ(prepared->optimized, c.blocked > 0);
    // The first option differs from the first build's, 2 against 1, yet the node count and the
    // answers must be the same.
    auto second = ocr_build_onnx_session(rt, path, {2, 1, 1, true}, true, &prepared);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second->blocked_nodes, c.blocked);
    OcrRuntimeOptions reordered{1, 1, 1, true};
    // With this switched off no fused node may stay blocked, even in the model where both
    // otherwise do. That gives a third session to hold against the same reference.
    reordered.keep_blocked_layout = false;
    auto before = ocr_build_onnx_session(rt, path, reordered, true);
    ASSERT_TRUE(before.has_value()) << before.error().display();
    EXPECT_EQ(before->blocked_nodes, 0u);
    PlainSession plain(*rt, path);
    ASSERT_NE(plain.session, nullptr);
    // Naming the type of the first element lets the compiler deduce the list's element type; the
    // second set of braces is then converted to it.
    for (const std::array<std::int64_t, 4>& dims : {std::array<std::int64_t, 4>{1, 3, 9, 37}, {1, 3, 16, 16}}) {
      auto inputs = inputs_for(dims);
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "input " << k << " of " << dims[2] << "x" << dims[3]);
        // One reference answer serves all three sessions, so they are also shown to agree with one
        // another.
        auto want = run_plain(*rt, plain, *engine_session, inputs[k], dims);
        EXPECT_TRUE(same_bits(run_engine(*engine_session, inputs[k], dims), want));
        EXPECT_TRUE(same_bits(run_engine(*second, inputs[k], dims), want));
        EXPECT_TRUE(same_bits(run_engine(*before, inputs[k], dims), want));
      }
    }
  }
  EXPECT_FALSE(ocr_keep_blocked_layout("not a model").has_value());
}

}  // namespace
}  // namespace tessmark::ocr_engine
