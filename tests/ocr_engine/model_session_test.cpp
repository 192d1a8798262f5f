// Model sessions over tiny ONNX models made by the test (python3-onnx): the embedded
// character list, the input and dtype checks, and a run through a stand-in recognizer.
#include <gtest/gtest.h>

#include <fstream>

#include "ocr_test_support.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark::ocr_engine {
namespace {

// Runs the engine on ONNX models small enough to write in a short Python script, so that single
// properties of a model can be varied. The script is run once for the suite and leaves its four
// models in a shared temporary directory. Each test then takes the default configuration, swaps in
// one file and looks at the engine that results or at the error text. Faults in a model's inputs
// or in the key settings show up when the engine is created, while a dictionary of the wrong size
// shows up at the first run.
constexpr const char* kMakeModels = R"PY(
import sys
import onnx
from onnx import helper, TensorProto as T
out = sys.argv[1]

def save(graph, name, meta=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    for k, v in (meta or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.save(model, out + "/" + name)

x = helper.make_tensor_value_info("x", T.FLOAT, ["n", 3, 48, "w"])
y = helper.make_tensor_value_info("y", T.FLOAT, ["n", "w", 4])
axes = helper.make_tensor("axes", T.INT64, [1], [2])
nodes = [
    helper.make_node("ReduceMean", ["x"], ["m"], axes=[1, 2], keepdims=0),
    helper.make_node("Unsqueeze", ["m", "axes"], ["u"]),
    helper.make_node("Concat", ["u", "u", "u", "u"], ["y"], axis=2),
]
rec = helper.make_graph(nodes, "rec", [x], [y], initializer=[axes])
save(rec, "rec_embedded.onnx", {"character": "a\r\nb\n"})
save(rec, "rec_blank_meta.onnx", {"character": " \n\t"})

a = helper.make_tensor_value_info("a", T.FLOAT, [1, 3, "h", "w"])
b = helper.make_tensor_value_info("b", T.FLOAT, [1, 3, "h", "w"])
s = helper.make_tensor_value_info("s", T.FLOAT, [1, 3, "h", "w"])
save(helper.make_graph([helper.make_node("Add", ["a", "b"], ["s"])], "two", [a, b], [s]), "two_inputs.onnx")

i = helper.make_tensor_value_info("i", T.INT64, [1, 3, "h", "w"])
f = helper.make_tensor_value_info("f", T.FLOAT, [1, 3, "h", "w"])
save(helper.make_graph([helper.make_node("Cast", ["i"], ["f"], to=T.FLOAT)], "int", [i], [f]), "int_input.onnx")
)PY";

// The tests share one directory through a static pointer, so Python and the onnx package are
// needed once per suite and not once per test.
class ModelSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tessmark::testing::TempDir();
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before Python starts.
    std::ofstream(*dir_ / "make_models.py") << kMakeModels;
    // The directory is passed as the script's first argument, and the models are saved there.
    const auto r = tessmark::testing::run_process({"/usr/bin/python3", *dir_ / "make_models.py", dir_->path()}, "", {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // A null pointer here keeps a later use from reaching the deleted directory.
    dir_ = nullptr;
  }
  // Builds a path without looking at the disk, so it also serves for names that do not exist. It
  // needs SetUpTestSuite to have run.
  static std::string model(const char* name) { return *dir_ / name; }
  static tessmark::testing::TempDir* dir_;
};
tessmark::testing::TempDir* ModelSessions::dir_ = nullptr;

TEST_F(ModelSessions, EmbeddedCharacterListReplacesTheKeysFile) {
  OcrEngineConfig config = testing::default_config();
  config.rec.model_path = model("rec_embedded.onnx");
  config.rec.rec_keys_path = model("no_such_keys.txt");  // never looked at
  auto engine = ocr_engine_new(testing::runtime(), config);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  // The metadata "a\r\nb\n" becomes "a" and "b": the carriage return is dropped and the final
  // newline adds no entry. With "blank" in front and a space at the end that makes four entries,
  // matching the model's four classes.
  EXPECT_EQ((*engine)->recognizer.dictionary, (std::vector<std::string>{"blank", "a", "b", " "}));

  // The stand-in recognizer answers four equal classes per step: every step is blank.
  const auto png = testing::render_line_png("abc", 30, 6);
  auto out = ocr_run_and_assemble(**engine, png, {.use_det = false}, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->shape, OcrOutputShape::kRecognitionOnly);
  ASSERT_EQ(out->lines.size(), 1u);
  // A line in which nothing was read is kept, with empty text and score 0, and not dropped from
  // the result.
  EXPECT_EQ(out->lines[0], (OcrLine{"", 0.0f}));

  // A list of white space only counts as no list: the keys file is needed again.
  config.rec.model_path = model("rec_blank_meta.onnx");
  // With the path unset there is no fallback, so creation has to fail. Were the metadata " \n\t"
  // taken as a list, it would succeed.
  config.rec.rec_keys_path.reset();
  auto blank = ocr_engine_new(testing::runtime(), config);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(),
            "invalid configuration: recognizer rec_keys_path is required when the model has no embedded character list");
}

TEST_F(ModelSessions, ChecksInputsOfEitherModel) {
  OcrEngineConfig two = testing::default_config();
  // Both inputs are valid float images, so the count is the one thing to object to. The recognizer
  // stays the shipped one.
  two.det.model_path = model("two_inputs.onnx");
  auto e1 = ocr_engine_new(testing::runtime(), two);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().display(), "invalid configuration: recognition model must expose exactly one input, got 2 (model=" +
                                      model("two_inputs.onnx") + ")");

  OcrEngineConfig ints = testing::default_config();
  // The model casts to float inside, so its output type is fine and the Int64 input alone causes
  // the refusal.
  ints.det.model_path = model("int_input.onnx");
  auto e2 = ocr_engine_new(testing::runtime(), ints);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().display(), "invalid configuration: model input `i` dtype mismatch: expected Float32, got Int64 (model=" +
                                      model("int_input.onnx") + ")");
}

TEST_F(ModelSessions, DictionaryMustMatchTheClassCount) {
  // The shipped recognizer has 6,625 classes; a keys file one line short fails every run.
  tessmark::testing::TempDir dir;
  {
    // The inner block closes both streams, so the short file is fully written before the engine
    // reads it.
    std::ifstream in(testing::models_dir() / "ppocr_keys_v1.txt");
    std::ofstream out(dir / "short.txt");
    std::string line;
    // The 6,622 lines copied here plus the blank and the space entry give 6,624, one less than the
    // model's 6,625 classes.
    for (int i = 0; i < 6622 && std::getline(in, line); ++i) out << line << "\n";
  }
  OcrEngineConfig config = testing::default_config();
  config.rec.rec_keys_path = dir / "short.txt";
  auto engine = ocr_engine_new(testing::runtime(), config);
  // Creation succeeds because the sizes are not compared until the recognizer's output is decoded.
  ASSERT_TRUE(engine.has_value());
  auto out = ocr_run_and_assemble(**engine, testing::render_line_png("abc", 30, 6), {.use_det = false}, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "decoding failed: recognition class count 6625 does not match dictionary size 6624");
}

}  // namespace
}  // namespace tessmark::ocr_engine
