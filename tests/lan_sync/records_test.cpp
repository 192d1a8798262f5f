// The records inside LAN messages: exact written forms and the strict reading rules.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lan_sync/wire/frame.h"
#include "lan_sync/wire/records.h"
#include "support/hash.h"
#include "samples.h"

namespace tessmark::lan_sync {
namespace {

template <class F>
bool reads(F reader, std::string_view text) {
  auto v = json_read_strict(text);
  if (!v) return false;
  return reader(*v).has_value();
}

const std::string kRequiredFlags =
    R"("images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,"pasteText":true,)"
    R"("pasteImages":true,"pasteFavorites":true,"files":true,"fileFavorites":true)";

std::string written(const std::function<bool(BoundedJsonWriter&)>& write) {
  BoundedJsonWriter w(kUnboundedBudget);
  EXPECT_TRUE(write(w));
  return std::string(w.text());
}

TEST(RecordReaders, RefusalTable) {
  using Reader = std::function<bool(const JsonValue&)>;
  std::map<std::string, Reader> readers = {
      {"scope", [](const JsonValue& v) { return json_read_sync_scope(v).has_value(); }},
      {"patch", [](const JsonValue& v) { return scope_patch_deserialize(v).has_value(); }},
      {"rule", [](const JsonValue& v) { return selection_rule_deserialize(v).has_value(); }},
      {"peers", [](const JsonValue& v) { return peer_info_deserialize(v).has_value(); }},
      {"pins", [](const JsonValue& v) { return sync_pins_deserialize(v).has_value(); }},
      {"change", [](const JsonValue& v) { return sync_change_deserialize(v).has_value(); }},
      {"org", [](const JsonValue& v) { return sync_organization_deserialize(v).has_value(); }},
      {"group", [](const JsonValue& v) { return group_change_deserialize(v).has_value(); }},
      {"content", [](const JsonValue& v) { return sync_content_deserialize(v).has_value(); }},
      {"versions", [](const JsonValue& v) { return sync_version_deserialize(v).has_value(); }},
      {"image", [](const JsonValue& v) { return sync_image_deserialize(v).has_value(); }},
      {"annotation", [](const JsonValue& v) { return annotation_change_deserialize(v).has_value(); }},
      {"file", [](const JsonValue& v) { return sync_file_deserialize(v).has_value(); }},
      {"transfer", [](const JsonValue& v) { return transfer_group_deserialize(v).has_value(); }},
  };
  const std::string ann = R"({"document":null,"rendered":["h","d"],"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1})";
  struct Case { std::string record; std::string text; bool ok; };
  const std::vector<Case> cases = {
      {"scope", "{" + kRequiredFlags + "}", true},
      {"scope", "{" + kRequiredFlags + R"(,"Images":true})", false},
      {"scope", "{" + kRequiredFlags + R"(,"search":true})", false},
      {"scope", "{" + kRequiredFlags + R"(,"groups":null})", false},
      {"scope", "{" + kRequiredFlags + R"(,"selection":null})", false},
      {"scope", "{" + kRequiredFlags + R"(,"images":true})", false},
      {"scope", R"({"images":true})", false},
      {"scope", R"([{},true,true,true,true,true,true,true,true,true,true])", true},
      {"scope", R"([{},true,true,true,true,true,true,true,true,true])", false},
      {"scope", [] { std::string a = "[{}"; for (int i = 0; i < 26; ++i) a += ",true"; return a + "]"; }(), false},
      {"scope", "null", false},
      {"patch", "{}", true},
      {"patch", R"({"images":null,"selection":null})", true},
      {"patch", R"({"pins":null,"pins":true})", false},
      {"patch", R"({"Images":true})", false},
      {"patch", R"({"paste":"false"})", false},
      {"rule", "{}", true},
      {"rule", R"({"markedOnly":null})", false},
      {"rule", R"({"allgroups":true})", false},
      {"rule", R"({"selection":{}})", false},
      {"rule", R"({"pins":true,"pins":true})", false},
      {"rule", "[true]", true},
      {"rule", "[false,false,false,false,false,true,[],false,false,false,false,[],true]", false},
      {"rule", R"({"tagNames":[null]})", false},
      {"rule", "null", false},
      {"peers", R"([{"id":"a","name":"b"},["c","d"]])", true},
      {"peers", R"([{"id":"a"}])", false},
      {"peers", R"([["a"]])", false},
      {"peers", R"([{"id":"a","name":"b","x":1}])", false},
      {"peers", "null", false},
      {"peers", "{}", false},
      {"pins", "null", true},
      {"pins", R"({"history":true,"favorites":false})", false},
      {"pins", R"({"history":true,"favorites":false,"archive":true,"pinned":true})", false},
      {"pins", "[true,false,true]", true},
      {"change", R"({"key":"k","recordKind":"ocr","created":true})", true},
      {"change", R"({"recordKind":"ocr"})", false},
      {"change", R"({"key":"k","recordKind":"paste","created":true})", false},
      {"change", R"({"key":"k","recordKind":{"path_file":null},"created":true})", true},
      {"change", R"({"key":"k","recordKind":"ocr","created":null})", false},
      {"change", R"({"key":"k","recordKind":"ocr","created":true,"collected":null})", false},
      {"change", R"({"key":"k","recordKind":"ocr","created":true,"favorite":null,"timestamp":null,"content":null})", true},
      {"change", R"({"key":"k","recordKind":"ocr","created":true,"timestamp":9223372036854775808})", false},
      {"change", R"({"key":"k","recordKind":"ocr","created":true,"timestamp":1.5})", false},
      {"change", R"({"key":"k","key":"k","recordKind":"ocr","created":true})", false},
      {"change", R"({"key":"k","record_kind":"ocr","created":true})", false},
      {"change", R"([false,null,"k","ocr",true])", true},
      {"change", R"([false,null,"k","ocr"])", false},
      {"change", R"([])", false},
      {"org", "{}", true},
      {"org", "[]", true},
      {"org", R"({"selected":null})", true},
      {"org", R"({"selected":"true"})", false},
      {"org", R"({"selectionRule":{}})", false},
      {"org", R"({"selectionGeneration":-1})", false},
      {"org", R"({"tags":[null]})", false},
      {"org", R"({"extra":1})", false},
      {"group", R"({"kind":"clear"})", true},
      {"group", R"({"value":null,"kind":"clear"})", true},
      {"group", R"(["clear",null])", true},
      {"group", R"(["clear"])", false},
      {"group", R"({"kind":"set"})", false},
      {"group", R"({"kind":"set","value":null})", false},
      {"group", R"({"kind":"clear","value":{}})", false},
      {"group", R"({"kind":"Set","value":{"key":"a","name":"b","position":1}})", false},
      {"group", R"({"value":{"key":"a","name":"b","position":1},"kind":"set"})", true},
      {"group", R"({"kind":{"set":null},"value":["a","b",1]})", true},
      {"group", R"([{"set":null},["a","b",1]])", false},
      {"group", R"({"kind":"set","kind":"set","value":["a","b",1]})", false},
      {"group", R"({"kind":"clear","note":1})", false},
      {"group", R"({"kind":"set","value":{"key":"a","name":"b","position":1,"extra":2}})", false},
      {"content", R"({"timestamp":1,"result":"r","versions":[]})", true},
      {"content", R"({"timestamp":1,"result":"r"})", false},
      {"content", R"({"timestamp":1,"result":"r","versions":null})", false},
      {"content", R"({"Timestamp":1,"result":"r","versions":[]})", false},
      {"content", "[]", false},
      {"content", R"([1,"r",null,null,null,null,null,[]])", true},
      {"versions", R"([{"id":"a","result":"r","timestamp":-1,"promptName":null}])", true},
      {"versions", R"([{"id":"a","result":"r","timestamp":1,"ocrStatus":"x"}])", false},
      {"versions", R"([["a","r",null,null,1,null,null]])", true},
      {"versions", R"([["a","r",null,null,1,null]])", false},
      {"versions", "null", false},
      {"image", R"({"data":"d","sha256":"h"})", true},
      {"image", R"({"sha256":"h"})", false},
      {"image", R"({"sha256":"h","data":"d","size":1})", false},
      {"image", "null", false},
      {"annotation", "null", true},
      {"annotation", R"({"kind":"clear"})", true},
      {"annotation", R"({"value":null,"kind":"clear"})", true},
      {"annotation", R"({"kind":"clear","value":0})", false},
      {"annotation", R"({"kind":"Clear"})", false},
      {"annotation", R"({"value":null})", false},
      {"annotation", R"({"kind":"set","value":)" + ann + "}", true},
      {"annotation", R"({"value":)" + ann + R"(,"kind":"set"})", true},
      {"annotation", R"(["set",)" + ann + "]", true},
      {"annotation", R"({"kind":"set","value":{"rendered":["h","d"],"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1}})", false},
      {"annotation", R"({"kind":"set","value":{"document":{},"rendered":["h","d"],"sourceWidth":4294967296,"sourceHeight":1,"outputWidth":1,"outputHeight":1}})", false},
      {"file", R"({"name":"a","size":18446744073709551615,"sha256":"h"})", true},
      {"file", R"({"name":"a","size":18446744073709551616,"sha256":"h"})", false},
      {"file", R"({"Name":"a","size":1,"sha256":"h"})", false},
      {"file", R"({"size":1})", false},
      {"file", R"(["a",1])", false},
      {"transfer", R"({"id":"i","sourceId":"s","name":"n","position":5,"count":1})", true},
      {"transfer", R"(["i","s","n",0,1])", true},
      {"transfer", R"(["i","s","n",0])", false},
      {"transfer", R"(["i","s","n",0,1,null,7])", false},
      {"transfer", R"({"id":"i","sourceId":"s","name":"n","position":-1,"count":1})", false},
      {"transfer", R"({"id":"i","sourceId":"s","name":"n","position":0,"count":1,"createdAtMs":null,"createdAtMs":5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + ": " + c.text);
    auto v = json_read_strict(c.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(readers.at(c.record)(*v), c.ok);
  }
}

TEST(SyncScopeRecord, DefaultsAndTheDefaultRule) {
  auto only_required = *json_read_sync_scope(*json_read_strict("{" + kRequiredFlags + "}"));
  EXPECT_EQ(only_required.selection, default_selection_rule());
  EXPECT_TRUE(only_required.selection.all_tags);
  EXPECT_FALSE(only_required.flag("groups"));
  auto empty_rule = *json_read_sync_scope(*json_read_strict(R"({"selection":{},)" + kRequiredFlags + "}"));
  EXPECT_TRUE(empty_rule.selection.all_groups);
  EXPECT_FALSE(empty_rule.selection.all_tags);
  // The first missing required member in table order is the one named.
  auto missing = json_read_sync_scope(*json_read_strict(R"({"images":true})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("\"ocr\""), std::string::npos);
}

TEST(SyncScopeRecord, WrittenFormRoundTripsAndPatchesApply) {
  SyncScope scope = default_sync_scope();
  scope.flag("pasteText") = true;
  scope.flag("paste") = false;
  std::string text = written([&](BoundedJsonWriter& w) { return json_write_sync_scope(w, scope); });
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"selection":{"includeExisting":false,)"));
  EXPECT_TRUE(text.ends_with(R"("fileClipboardCollected":false})"));
  EXPECT_EQ(*json_read_sync_scope(*json_read_strict(text)), scope);

  EXPECT_EQ(scope_patch_apply(scope, *scope_patch_deserialize(*json_read_strict("{}"))), scope);
  auto paste_off = scope_patch_apply(default_sync_scope(), *scope_patch_deserialize(*json_read_strict(R"({"paste":false})")));
  EXPECT_EQ(paste_off, default_sync_scope());
  SyncScope rich = default_sync_scope();
  rich.selection.group_keys = {"ocr:x"};
  rich.selection.all_tags = true;
  auto replaced = scope_patch_apply(rich, *scope_patch_deserialize(*json_read_strict(R"({"selection":{"markedOnly":true}})")));
  EXPECT_TRUE(replaced.selection.marked_only);
  EXPECT_TRUE(replaced.selection.all_groups);
  EXPECT_FALSE(replaced.selection.all_tags);
  EXPECT_TRUE(replaced.selection.group_keys.empty());

  auto neutral = sync_scope_without_selection(replaced);
  EXPECT_EQ(neutral.selection, default_selection_rule());
  EXPECT_EQ(neutral.flags, replaced.flags);
  // Parsed command arguments follow the same rules.
  EXPECT_FALSE(sync_scope_from_json(Json::parse(R"({"images":true})")).has_value());
  EXPECT_TRUE(scope_patch_from_json(Json::parse(R"({"paste":null})")).has_value());
}

TEST(SelectionRuleRecord, FingerprintAndValidity) {
  SelectionRule rule = default_selection_rule();
  std::string text = written([&](BoundedJsonWriter& w) { return serialize_selection_rule(w, rule); });
  EXPECT_EQ(text,
            R"({"includeExisting":false,"markedOnly":false,"favorites":false,"pins":false,"groups":false,)"
            R"("allGroups":true,"groupKeys":[],"wholeGroups":false,"tagsEnabled":false,"notes":false,)"
            R"("allTags":true,"tagNames":[]})");
  EXPECT_EQ(selection_rule_fingerprint(rule), sha256_hex(text));
  EXPECT_EQ(*selection_rule_deserialize(*json_read_strict(text)), rule);
  SelectionRule other = rule;
  other.tag_names = {"b", "a"};
  SelectionRule swapped = rule;
  swapped.tag_names = {"a", "b"};
  EXPECT_NE(selection_rule_fingerprint(other), selection_rule_fingerprint(swapped));

  struct Case { std::vector<std::string> keys; std::vector<std::string> tags; bool ok; };
  const Case cases[] = {
      {{"ocr:a", "paste:ABC_def-1", "path_ref:" + std::string(256, 'x')}, {}, true},
      {{"ocr:"}, {}, false}, {{"ocr"}, {}, false}, {{"OCR:a"}, {}, false}, {{"ocr:a:b"}, {}, false},
      {{"ocr:a.b"}, {}, false}, {{"image:a"}, {}, false}, {{"path_ref:" + std::string(257, 'x')}, {}, false},
      {std::vector<std::string>(128, "ocr:a"), {}, true}, {std::vector<std::string>(129, "ocr:a"), {}, false},
      {{}, std::vector<std::string>(32, "t"), true}, {{}, std::vector<std::string>(33, "t"), false},
      {{}, {"work", "two words", std::string(40, 'w')}, true},
      {{}, {" work"}, false}, {{}, {"work "}, false}, {{}, {"two  words"}, false}, {{}, {"a\tb"}, false},
      {{}, {""}, false}, {{}, {std::string(41, 'w')}, false}, {{}, {"a\xc2\xa0" "b"}, false},
  };
  for (const Case& c : cases) {
    SelectionRule r;
    r.group_keys = c.keys;
    r.tag_names = c.tags;
    EXPECT_EQ(sync_selection_is_valid(r), c.ok) << (c.keys.empty() ? "" : c.keys[0]) << (c.tags.empty() ? "" : c.tags[0]);
  }
}

TEST(SyncChangeRecord, WrittenFormIsExactAndRoundTrips) {
  EXPECT_EQ(serialize_sync_change(testing::minimal_change()), R"({"key":"k:1","recordKind":"path_file","created":false})");
  SyncChange c = testing::minimal_change();
  c.collected = true;
  c.organization = SyncOrganization{};
  c.organization->tags = std::vector<std::string>{};
  EXPECT_EQ(serialize_sync_change(c),
            R"({"collected":true,"organization":{"tags":[]},"key":"k:1","recordKind":"path_file","created":false})");
  SyncChange full = testing::full_change();
  std::string text = serialize_sync_change(full);
  auto back = sync_change_deserialize(*json_read_strict(text));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(serialize_sync_change(*back), text);
  // The annotation document keeps its members in received order.
  EXPECT_NE(text.find(R"("objects":[{"z":1,"a":2.5}])"), std::string::npos);
  EXPECT_NE(text.find(R"("createdAtMs":-5)"), std::string::npos);
  EXPECT_EQ(text.find(R"("group":{"id":"tg-1","sourceId":"src","name":"Name","position":0,"count":2,"createdAtMs")"), std::string::npos);
}

TEST(FileRecords, WrittenForms) {
  FileReply reply;
  reply.receipts = {FileReceipt{"p", 1, false, std::nullopt}};
  EXPECT_EQ(written([&](BoundedJsonWriter& w) { return file_reply_serialize(w, reply); }),
            R"({"offset":0,"receipts":[{"peerId":"p","bytes":1,"complete":false,"error":null}],"paused":false,"cancelled":false})");
  EXPECT_EQ(written([&](BoundedJsonWriter& w) { return sync_file_serialize(w, SyncFile{"a", 2, "h"}); }),
            R"({"name":"a","size":2,"sha256":"h"})");
  auto defaults = *file_reply_deserialize(*json_read_strict(R"({"offset":1,"receipts":[]})"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->paused);
  EXPECT_FALSE(defaults->cancelled);
  EXPECT_FALSE(file_reply_deserialize(*json_read_strict("null"))->has_value());
}

TEST(RecoverySecret, ParsesSixtyFourHexDigitsOnly) {
  EXPECT_EQ(*parse_recovery_secret_hex(std::string(64, '0')), Key32{});
  Key32 ff;
  ff.fill(0xFF);
  EXPECT_EQ(*parse_recovery_secret_hex(std::string(64, 'f')), ff);
  EXPECT_EQ(*parse_recovery_secret_hex(std::string(64, 'F')), ff);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                          std::string(62, 'a') + " a", std::string(62, 'a') + "-a"}) {
    auto r = parse_recovery_secret_hex(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "SYNC_RECOVERY_INVALID");
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
