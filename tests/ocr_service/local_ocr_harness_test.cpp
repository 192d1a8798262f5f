// The local OCR commands through the real harness executable: initialisation
// from the shipped resources, the three recognition forms against the
// engine's own result, cancellation, staging and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/text_render.h"
#include "testing/ipc_session.h"
#include "ocr_engine/ocr_engine.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::ocr_service {
namespace {

using testing::IpcSession;
using testing::TempDir;

// Starts the real harness process, sends it local OCR commands as JSON and compares whole replies,
// error texts included. The expected text comes from the same shipped models run directly in the
// test process, so the tests hold no fixed transcript. Tests that damage a model first build a
// resource tree of links in a temporary directory and point the harness at it. Recognition needs a
// successful initialize_local_ocr earlier in the same session, and a session should end before
// another one opens the same home directory.
std::string resources_dir() { return testing::build_dir() + "/src/main/resources"; }

// The name the description shipped beside the models gives them.
const char* const kShippedModel = "PP-OCRv4 (stand-in)";

// A resource tree like the shipped one under `root`/resources/ocr, linked to the shipped files.
std::string make_resource_tree(const TempDir& root) {
  // The model folder's path is returned so that a test can replace single entries in it. Entries
  // are links, so replacing one means removing it first: writing through it would change the
  // shipped file.
  const std::string dir = root / "resources/ocr/ppocrv6-small";
  std::filesystem::create_directories(dir);
  const std::string shipped = resources_dir() + "/ocr/";
  for (const char* name : {"det.onnx", "rec.onnx", "dict.txt", "model.json"}) {
    // The target is resolved to an absolute path without links. A relative target would be looked
    // up from the new folder and miss.
    std::filesystem::create_symlink(std::filesystem::canonical(shipped + "ppocrv6-small/" + name), dir + "/" + name);
  }
  std::filesystem::create_symlink(std::filesystem::canonical(shipped + "libonnxruntime.so"),
                                  root / "resources/ocr/libonnxruntime.so");
  return dir;
}

// Copies byte for byte, and zero bytes inside the PNG survive because the length comes from the
// range.
std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// What the engine itself reads in `png`, run directly on the shipped models.
std::vector<std::string> engine_lines(const std::string& png) {
  namespace oe = tessmark::ocr_engine;
  // Loading the models is slow, so the engine is built on the first call and kept for the tests
  // that follow in this process.
  static std::unique_ptr<oe::OcrEngine> engine = [] {
    auto rt = oe::OnnxRuntime::load(resources_dir() + "/ocr/libonnxruntime.so");
    EXPECT_TRUE(rt.has_value());
    oe::OcrEngineConfig c;
    const std::string dir = resources_dir() + "/ocr/ppocrv6-small/";
    c.det.runtime = {2, 1, 2, true};
    c.rec.runtime = {2, 1, 2, true};
    c.det.model_path = dir + "det.onnx";
    c.rec.model_path = dir + "rec.onnx";
    c.rec.rec_keys_path = dir + "dict.txt";
    // The settings in model.json are applied to c, and the engine is created from the
    // configuration that comes back, not from c itself.
    auto described = oe::ocr_read_model_description(dir + "model.json", c);
    EXPECT_TRUE(described.has_value());
    auto e = oe::ocr_engine_new(*rt, described->config);
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
  }();
  // The unclip ratio is handed over with the run options, so it is taken from the engine's
  // configuration here to keep the described value in force.
  auto out = oe::ocr_run_and_assemble(
      *engine, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
      {.unclip_ratio = engine->config.det.unclip_ratio}, nullptr);
  EXPECT_TRUE(out.has_value());
  std::vector<std::string> lines;
  for (const auto& l : out->lines) lines.push_back(l.text);
  return lines;
}

// The answer's block texts, checking the answer's shape on the way.
std::vector<std::string> block_texts(const Json& reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply;
  std::vector<std::string> texts;
  // The check above does not stop the function, so an error reply has to leave here before "ok" is
  // read from a constant value that lacks it.
  if (!reply.contains("ok")) return texts;
  const Json& ok = reply["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : ok.items()) keys.push_back(k);
  // The keys are compared as a list, so their order counts as well as their names. The time taken
  // varies and is checked for presence alone.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "blocks", "model", "elapsed_ms"}));
  EXPECT_EQ(ok["model"], kShippedModel);
  for (const auto& b : ok["blocks"]) {
    texts.push_back(b["text"].get<std::string>());
    // These are lower bounds for each reported block: a text score of at least 0.5 and a box score
    // of at least 0.45.
    EXPECT_GE(b["text_score"].get<double>(), 0.5);
    EXPECT_GE(b["box_score"].get<double>(), 0.45);
    EXPECT_EQ(b["quad"].size(), 4u);
  }
  return texts;
}

// Every test gets a new fixture object, hence a fresh home directory and no stored assets or state
// from an earlier test. The image holds two lines of text, set well apart.
class LocalOcrHarness : public ::testing::Test {
 protected:
  TempDir home;
  std::string png = as_string(ocr_engine::testing::render_png(
      {800, 220, {{"Invoice total 1234.56 EUR", 20, 30, 32}, {"Second line 42", 20, 130, 32}}}));
};

TEST_F(LocalOcrHarness, InitialisesOnceAndAllThreeFormsAnswerTheEnginesResult) {
  TempDir res;
  const std::string models = make_resource_tree(res);
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + res.path()}, IpcSession::XdgDirs::kInherited);
  // The model's name is reported before anything is loaded, so the two states differ in their
  // phase alone.
  const Json cold{{"phase", "cold"}, {"model", kShippedModel}, {"message", nullptr}};
  const Json ready{{"phase", "ready"}, {"model", kShippedModel}, {"message", nullptr}};
  EXPECT_EQ(ipc.request({{"id", 1}, {"cmd", "local_ocr_status"}}), (Json{{"id", 1}, {"ok", cold}}));
  // Recognition does not load the model on demand; before initialisation it is refused.
  EXPECT_EQ(ipc.request({{"id", 2}, {"cmd", "recognize_local_ocr"},
                      {"args", {{"imageBase64", base64_encode(png)}, {"requestId", "early"}}}}),
            (Json{{"id", 2}, {"err", "local OCR model is not initialized"}}));
  EXPECT_EQ(ipc.request({{"id", 3}, {"cmd", "initialize_local_ocr"}, {"args", {{"captureId", "cap-1"}}}}),
            (Json{{"id", 3}, {"ok", ready}}));
  // Once loaded, nothing is read again: a model file gone bad meanwhile goes unnoticed.
  std::filesystem::remove(models + "/rec.onnx");
  // The link was removed just before, so this creates a new file in the temporary tree and leaves
  // the shipped model alone.
  std::ofstream(models + "/rec.onnx") << "garbage";
  EXPECT_EQ(ipc.request({{"id", 4}, {"cmd", "initialize_local_ocr"}}), (Json{{"id", 4}, {"ok", ready}}));
  EXPECT_EQ(ipc.request({{"id", 5}, {"cmd", "local_ocr_status"}}), (Json{{"id", 5}, {"ok", ready}}));

  // The direct engine reads the shipped folder, so the spoiled copy does not affect it. The size
  // check below protects the use of expected[0] and expected[1].
  const std::vector<std::string> expected = engine_lines(png);
  ASSERT_EQ(expected.size(), 2u);
  // White space around the base64 text is trimmed. Inside the text it is an error, as the bad
  // input cases further down show.
  Json by_text = ipc.request({{"id", 6}, {"cmd", "recognize_local_ocr"},
                           {"args", {{"imageBase64", "\n " + base64_encode(png) + " \r\n"}, {"requestId", "a"}}}});
  EXPECT_EQ(block_texts(by_text), expected);
  // The full text is the block texts joined by a newline, with none at the end.
  EXPECT_EQ(by_text["ok"]["text"], expected[0] + "\n" + expected[1]);

  // The binary form carries the image as the body, so its request id travels in a header and not
  // in the arguments.
  Json by_body = ipc.request({{"id", 7}, {"cmd", "recognize_local_ocr_binary"}, {"body_base64", base64_encode(png)},
                           {"headers", {{"x-ocr-request-id", "b"}, {"x-capture-id", "cap-1"}}}});
  EXPECT_EQ(block_texts(by_body), expected);

  const std::string file = home / "shot.png";
  // The temporary stream closes with the statement, so the harness finds the complete file.
  std::ofstream(file, std::ios::binary) << png;
  Json by_file = ipc.request({{"id", 8}, {"cmd", "recognize_local_ocr_file"},
                           {"args", {{"request", {{"path", file}, {"requestId", "c"}, {"captureId", nullptr}}}}}});
  EXPECT_EQ(block_texts(by_file), expected);
  // Same image bytes, same blocks, scores and corners included. The whole replies could not be
  // compared because of elapsed_ms.
  EXPECT_EQ(by_file["ok"]["blocks"], by_body["ok"]["blocks"]);
}

// An image named by its asset-file key is read through the store's verified
// resolution: the stored snapshot is recognised, a file changed behind the
// store's back is refused, never served.
TEST_F(LocalOcrHarness, AssetFileKeyIsReadThroughTheVerifiedStore) {
  TempDir res;
  make_resource_tree(res);
  const std::string source = home / "capture.png";
  std::ofstream(source, std::ios::binary) << png;
  std::int64_t pk = 0;
  std::string stored;
  {
    // The store lives in this inner block so that it is closed before the harness opens the same
    // home directory.
    auto store = storage::open_record_store(home / ".pix_hub");
    ASSERT_TRUE(store) << store.error().display();
    auto snap = storage::asset_snapshot_create(**store, source, "image", "primary", "ocr");
    ASSERT_TRUE(snap) << snap.error().display();
    pk = snap->asset_file_pk;
    // This is the path of the store's own snapshot, kept because the file is tampered with below.
    stored = snap->file_path;
  }
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + res.path()}, IpcSession::XdgDirs::kInherited);
  ASSERT_TRUE(ipc.request({{"id", 1}, {"cmd", "initialize_local_ocr"}}).contains("ok"));
  Json by_key = ipc.request({{"id", 2}, {"cmd", "recognize_local_ocr_file"},
                          {"args", {{"request", {{"assetFilePk", pk}, {"requestId", "k"}}}}}});
  EXPECT_EQ(block_texts(by_key), engine_lines(png));

  // One asset was stored, so a key 1,000 higher belongs to none.
  EXPECT_EQ(ipc.request({{"id", 3}, {"cmd", "recognize_local_ocr_file"},
                      {"args", {{"request", {{"assetFilePk", pk + 1000}, {"requestId", "m"}}}}}}),
            (Json{{"id", 3}, {"err", "OCR image asset not found: " + std::to_string(pk + 1000)}}));

  // Owner write permission is added first so that the overwrite below can succeed even on a
  // read-only snapshot.
  std::filesystem::permissions(stored, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  // Cutting the file to half its bytes changes its size, which is what the expected message
  // reports: the integrity check failed because the size has changed.
  std::ofstream(stored, std::ios::binary | std::ios::trunc) << png.substr(0, png.size() / 2);
  Json changed = ipc.request({{"id", 4}, {"cmd", "recognize_local_ocr_file"},
                           {"args", {{"request", {{"assetFilePk", pk}, {"requestId", "n"}}}}}});
  ASSERT_TRUE(changed.contains("err")) << changed;
  EXPECT_TRUE(changed["err"].get<std::string>().starts_with("数据完整性检查失败：资源 occurrence 大小已变化")) << changed;
}

// Only regular files are read: a FIFO without a writer, an endless device or a
// folder is refused at once with a clear error, and the harness still exits.
TEST_F(LocalOcrHarness, FileReadsRefuseEverythingButRegularFiles) {
  const std::string fifo = home / "text.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home / "folder.png";
  std::filesystem::create_directories(folder);
  const std::string link = home / "zero.png";
  // The name looks like an image but leads to a device, so the check has to look at the link's
  // target.
  std::filesystem::create_symlink("/dev/zero", link);
  // No initialisation is sent. The replies still speak of the file, which shows that it is opened
  // before the model's readiness matters.
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + resources_dir()}, IpcSession::XdgDirs::kInherited);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "failed to read OCR image: not a regular file"},
      {"/dev/zero", "failed to read OCR image: not a regular file"},
      {link, "failed to read OCR image: not a regular file"},
      {folder, "failed to read OCR image: Is a directory"},
      {home / "missing.png", "failed to read OCR image: No such file or directory"},
  };
  int id = 1;
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    // The time limit is short because a read that blocks on the FIFO or runs on through the device
    // would show up here as a missing reply.
    EXPECT_EQ(ipc.request({{"id", id}, {"cmd", "recognize_local_ocr_file"},
                        {"args", {{"request", {{"path", path}, {"requestId", "r" + std::to_string(id)}}}}}},
                       std::chrono::seconds(20)),
              (Json{{"id", id}, {"err", error}}));
    ++id;
  }
}

// The path argument is used whole or not at all: a NUL would end it early at the
// system call and name another file. A key given twice in the request is refused.
TEST_F(LocalOcrHarness, PathsHoldingNulAndKeysGivenTwiceAreRefused) {
  const std::string image = home / "text.png";
  std::ofstream(image, std::ios::binary) << png;
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + resources_dir()}, IpcSession::XdgDirs::kInherited);
  ASSERT_TRUE(ipc.request({{"id", 1}, {"cmd", "initialize_local_ocr"}}).contains("ok"));
  // The NUL is added as a one-character string, since a literal would end at it. Cut at the NUL,
  // the path would name the valid image and the request would succeed.
  EXPECT_EQ(ipc.request({{"id", 2}, {"cmd", "recognize_local_ocr_file"},
                      {"args", {{"request", {{"path", image + std::string(1, '\0') + ".nope"}, {"requestId", "n"}}}}}}),
            (Json{{"id", 2}, {"err", "failed to read OCR image: path contains a null character"}}));
  // Written as raw text because a Json object keeps one value per key. The path goes through
  // json_compact to be quoted and escaped.
  ipc.send_line(R"({"id":3,"cmd":"recognize_local_ocr_file","args":{"request":{"path":)" + json_compact(Json(image)) +
                R"(,"requestId":"a","requestId":"b"}}})");
  // send_line only writes, so the answer is collected here by its id.
  EXPECT_EQ(ipc.reply(3), (Json{{"id", 3},
                                {"err", "invalid args `request` for command `recognize_local_ocr_file`: "
                                        "duplicate field `requestId`"}}));
  // Unknown keys stay ignored and the image itself is read.
  Json read = ipc.request({{"id", 4}, {"cmd", "recognize_local_ocr_file"},
                        {"args", {{"request", {{"path", image}, {"requestId", "c"}, {"other", 1}}}}}});
  EXPECT_EQ(block_texts(read), engine_lines(png));
}

TEST_F(LocalOcrHarness, CancellationStagingAndBadInput) {
  IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + resources_dir()}, IpcSession::XdgDirs::kInherited);
  ASSERT_TRUE(ipc.request({{"id", 1}, {"cmd", "initialize_local_ocr"}}).contains("ok"));
  // Sends the bytes as a binary body under the given request id, so the cases below differ only in
  // the arguments they pass.
  auto recognize = [&](int id, const std::string& bytes, const std::string& request_id) {
    return ipc.request({{"id", id}, {"cmd", "recognize_local_ocr_binary"}, {"body_base64", base64_encode(bytes)},
                     {"headers", {{"x-ocr-request-id", request_id}}}});
  };
  // A cancel that comes first leaves the id cancelled until it is finished.
  EXPECT_EQ(ipc.request({{"id", 2}, {"cmd", "cancel_ocr"}, {"args", {{"requestId", "c"}}}}),
            (Json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(recognize(3, png, "c"), (Json{{"id", 3}, {"err", "cancelled"}}));
  // A second refusal shows that the first one did not use up the cancellation.
  EXPECT_EQ(recognize(4, png, "c"), (Json{{"id", 4}, {"err", "cancelled"}}));
  EXPECT_EQ(ipc.request({{"id", 5}, {"cmd", "finish_ocr_request"}, {"args", {{"requestId", "c"}}}}),
            (Json{{"id", 5}, {"ok", nullptr}}));
  // Once finished, the same id can be used again.
  EXPECT_TRUE(recognize(6, png, "c").contains("ok"));

  // Staging: ids count up per process; cancel and finish release the request's images.
  EXPECT_EQ(ipc.request({{"id", 7}, {"cmd", "stage_ocr_image"}, {"body_base64", base64_encode(png)},
                      {"headers", {{"x-ocr-request-id", "s"}}}}),
            (Json{{"id", 7}, {"ok", "s:1"}}));
  // The body may also be a JSON array of byte values. The number is 2 although this is the first
  // image for this request, and the id has a colon of its own, so the number is what follows the
  // last colon.
  EXPECT_EQ(ipc.request({{"id", 8}, {"cmd", "stage_ocr_image"}, {"args", Json::array({1, 2, 3})},
                      {"headers", {{"x-ocr-request-id", "x:y"}}}}),
            (Json{{"id", 8}, {"ok", "x:y:2"}}));
  // The two requests end differently on purpose: "s" is cancelled but not finished, "x:y" is
  // finished without a cancel.
  ipc.request({{"id", 9}, {"cmd", "cancel_ocr"}, {"args", {{"requestId", "s"}}}});
  ipc.request({{"id", 10}, {"cmd", "finish_ocr_request"}, {"args", {{"requestId", "x:y"}}}});
  // The errors tell the two endings apart. "s" is still marked as cancelled, while "x:y" is free
  // to run again but its staged image is gone. Neither gets as far as a model's answer.
  for (const auto& [id, request, image] : {std::tuple{11, "s", "s:1"}, std::tuple{12, "x:y", "x:y:2"}}) {
    EXPECT_EQ(ipc.request({{"id", id}, {"cmd", "stream_ocr"},
                        {"args", {{"requestId", request}, {"engine", "ollama"}, {"host", "http://127.0.0.1:9"},
                                  {"model", "m"}, {"prompt", ""}, {"images", Json::array()},
                                  {"imageIds", Json::array({image})}}}}),
              (Json{{"id", id}, {"err", std::string(request) == "s" ? "cancelled"
                                                                      : "staged OCR image not found: x:y:2"}}));
  }
  EXPECT_EQ(ipc.request({{"id", 13}, {"cmd", "stage_ocr_image"}, {"body_base64", ""},
                      {"headers", {{"x-ocr-request-id", "e"}}}}),
            (Json{{"id", 13}, {"err", "OCR image is empty"}}));
  // The body is not empty here, so the missing header is what gets reported.
  EXPECT_EQ(ipc.request({{"id", 14}, {"cmd", "stage_ocr_image"}, {"body_base64", "AAAA"}}),
            (Json{{"id", 14}, {"err", "missing x-ocr-request-id header"}}));

  // Bad images: corrupt, truncated, empty, huge; bad base64; bad headers and bodies.
  for (const auto& [id, bytes] : {std::pair{20, std::string("this is not an image at all")},
                                  std::pair{21, png.substr(0, png.size() / 2)}}) {
    Json answer = recognize(id, bytes, "bad");
    ASSERT_TRUE(answer.contains("err")) << answer;
    // The prefix alone is compared, as the remainder depends on how decoding failed.
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with("local OCR inference failed: ")) << answer;
  }
  EXPECT_EQ(recognize(22, "", "bad"), (Json{{"id", 22}, {"err", "local OCR image is empty"}}));
  const std::string huge = home / "huge.png";
  { std::ofstream(huge) << ""; }
  // The size is 96 * 1,048,576 + 1, one byte over 96 MiB. Extending the file this way avoids
  // writing that much data from the test.
  std::filesystem::resize_file(huge, 100'663'297);
  EXPECT_EQ(ipc.request({{"id", 23}, {"cmd", "recognize_local_ocr_file"},
                      {"args", {{"request", {{"path", huge}, {"requestId", "h"}}}}}}),
            (Json{{"id", 23}, {"err", "image is too large for local OCR"}}));
  struct TextCase {
    std::string base64;
    std::string error;
  };
  // Offsets count from 0. In the second case the space, code 32, sits at offset 4, and in the
  // third the colon, code 58, does too, so a data URL prefix is not accepted. The fourth has six
  // characters and lacks its padding. In the last, B (code 66) at offset 5 stands for the value 1,
  // but before "==" the low four bits of that symbol must be zero.
  const TextCase text_cases[] = {
      {" \n\t ", "local OCR image is empty"},
      {"QUJD REVG", "invalid base64 image: Invalid symbol 32, offset 4."},
      {"data:image/png;base64,QUJD", "invalid base64 image: Invalid symbol 58, offset 4."},
      {"QUJDRA", "invalid base64 image: Invalid padding"},
      {"QUJDRB==", "invalid base64 image: Invalid last symbol 66, offset 5."},
  };
  int id = 30;
  for (const auto& c : text_cases) {
    SCOPED_TRACE(c.base64);
    EXPECT_EQ(ipc.request({{"id", id}, {"cmd", "recognize_local_ocr"},
                        {"args", {{"imageBase64", c.base64}, {"requestId", "t"}}}}),
              (Json{{"id", id}, {"err", c.error}}));
    ++id;
  }
  EXPECT_EQ(ipc.request({{"id", 40}, {"cmd", "recognize_local_ocr_binary"}, {"body_base64", base64_encode(png)}}),
            (Json{{"id", 40}, {"err", "missing x-ocr-request-id header"}}));
  // The id ends in a two-byte UTF-8 character, and a header value outside ASCII cannot be turned
  // into text.
  EXPECT_EQ(ipc.request({{"id", 41}, {"cmd", "recognize_local_ocr_binary"}, {"body_base64", base64_encode(png)},
                      {"headers", {{"x-ocr-request-id", "caf\xC3\xA9"}}}}),
            (Json{{"id", 41}, {"err", "invalid x-ocr-request-id header: failed to convert header to a str"}}));
  // An object is refused as a body, unlike the array of numbers staged earlier.
  EXPECT_EQ(ipc.request({{"id", 42}, {"cmd", "recognize_local_ocr_binary"}, {"args", {{"not", "bytes"}}},
                      {"headers", {{"x-ocr-request-id", "j"}}}}),
            (Json{{"id", 42}, {"err", "expected a raw binary IPC body"}}));
  EXPECT_EQ(ipc.request({{"id", 43}, {"cmd", "recognize_local_ocr_file"},
                      {"args", {{"request", {{"requestId", "n"}}}}}}),
            (Json{{"id", 43}, {"err", "OCR image path or asset id is required"}}));
  // With both a key and a path given, the key decides. The new home has no asset 7, and the
  // request fails without falling back to the path.
  EXPECT_EQ(ipc.request({{"id", 44}, {"cmd", "recognize_local_ocr_file"},
                      {"args", {{"request", {{"requestId", "n"}, {"assetFilePk", 7}, {"path", "/etc/hostname"}}}}}}),
            (Json{{"id", 44}, {"err", "OCR image asset not found: 7"}}));
  // Ending ids nobody used is harmless.
  EXPECT_EQ(ipc.request({{"id", 45}, {"cmd", "finish_ocr_request"}, {"args", {{"requestId", "never-seen"}}}}),
            (Json{{"id", 45}, {"ok", nullptr}}));
}

TEST_F(LocalOcrHarness, ModelFileWithAWrongDigestFailsTheInitialisation) {
  // A resource tree like the shipped one, with one byte of rec.onnx changed.
  TempDir res;
  const std::string dir = make_resource_tree(res);
  // The real file's path is looked up before the link is removed; afterwards it could no longer be
  // found through this folder.
  const auto real_rec = std::filesystem::canonical(dir + "/rec.onnx");
  std::filesystem::remove(dir + "/rec.onnx");
  // A real copy takes the link's place, so the change below stays inside the temporary tree.
  std::filesystem::copy_file(real_rec, dir + "/rec.onnx");
  {
    // Opening for both reading and writing keeps the contents; for writing alone the file would be
    // emptied.
    std::fstream f(dir + "/rec.onnx", std::ios::in | std::ios::out | std::ios::binary);
    // One byte is overwritten in place, so the file keeps its length and the digest is what gives
    // it away.
    f.seekp(1000);
    f.put('\x7f');
  }
  {  // one process per data directory: this one ends before the next opens it
    IpcSession ipc(home.path(), {"TESSMARK_RESOURCE_DIR=" + res.path()}, IpcSession::XdgDirs::kInherited);
    Json answer = ipc.request({{"id", 1}, {"cmd", "initialize_local_ocr"}});
    ASSERT_TRUE(answer.contains("err")) << answer;
    const std::string text = answer["err"].get<std::string>();
    // The text is compared up to the expected digest; the one computed from the altered file
    // follows and is left open.
    EXPECT_TRUE(text.starts_with("OCR resource checksum mismatch for " + dir + "/rec.onnx (expected "
                                 "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0, got "))
        << text;
    // The failure is remembered: status reports the phase "error" with the very text the
    // initialisation returned.
    EXPECT_EQ(ipc.request({{"id", 2}, {"cmd", "local_ocr_status"}}),
              (Json{{"id", 2}, {"ok", {{"phase", "error"}, {"model", kShippedModel}, {"message", text}}}}));
  }

  // Without any resource tree the search names both roots and both library paths.
  IpcSession none(home.path(), {"TESSMARK_RESOURCE_DIR=" + home.path()}, IpcSession::XdgDirs::kInherited);
  const std::string r = home.path();
  EXPECT_EQ(none.request({{"id", 1}, {"cmd", "initialize_local_ocr"}}),
            (Json{{"id", 1},
                  {"err", "local OCR resources not found; model roots: " + r + "/ocr, " + r +
                              "/resources/ocr; ONNX Runtime paths: " + r + "/ocr/libonnxruntime.so, " + r +
                              "/resources/ocr/libonnxruntime.so"}}));
  // Resources that were not found leave the phase at "cold", whereas the failed checksum above
  // moved it to "error".
  EXPECT_EQ(none.request({{"id", 2}, {"cmd", "local_ocr_status"}})["ok"]["phase"], "cold");
}

}  // namespace
}  // namespace tessmark::ocr_service
