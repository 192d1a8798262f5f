// Request and Response: exact written forms, round trips in both JSON forms, refusals.
#include <gtest/gtest.h>

#include "lan_sync/wire/messages.h"
#include "samples.h"

namespace tessmark::lan_sync {
namespace {

using testing::every_request_kind;
using testing::full_response;

// The positional form of a written request: the tag, then every member value in order.
std::string request_as_array(const std::string& object_json) {
  // The array form has no names to go by, so this works only while items() yields the members in
  // the order they were written. As an example, {"kind":"heartbeat","peer_id":"abc"} becomes
  // ["heartbeat","abc"]. Null members keep their place in the array.
  Json object = Json::parse(object_json);
  Json array = Json::array();
  for (const auto& [name, value] : object.items()) array.push_back(value);
  return array.dump();
}

// The bytes of a FileWrite have no member in the JSON, so a request read back from JSON alone
// holds none. Expected values go through here before they are compared; the other kinds pass
// unchanged.
Request without_attachment(Request r) {
  if (auto* w = std::get_if<FileWrite>(&r)) w->data.clear();
  return r;
}

// Each sample is written once, read back from both the object and the positional form, and
// compared with the sample less its attachment.
TEST(RequestMessage, EveryKindRoundTripsInBothForms) {
  auto requests = every_request_kind();
  // With the index check below, the count makes the samples cover variant alternatives 0 to 21
  // once each, in the variant's own order. A new request kind needs a sample at the matching place
  // and a new count here.
  ASSERT_EQ(requests.size(), 22u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    SCOPED_TRACE(std::string(request_kind_name(request)));
    EXPECT_EQ(request.index(), i);
    auto json = request_json(request);
    ASSERT_TRUE(json.has_value()) << json.error().text();
    // The tag has to be the first member written: request_as_array copies values in order, and the
    // positional form is read with the tag as element 0.
    EXPECT_TRUE(json->starts_with("{\"kind\":\"" + std::string(request_kind_name(request)) + "\""));
    auto back = request_deserialize(*json);
    ASSERT_TRUE(back.has_value()) << back.error().text() << "\n" << *json;
    EXPECT_EQ(*back, without_attachment(request));
    auto from_array = request_deserialize(request_as_array(*json));
    ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
    EXPECT_EQ(*from_array, without_attachment(request));
    // Writing what was read gives the same bytes.
    EXPECT_EQ(*request_json(*back), *json);
  }
}

// These strings pin member names, member order and the treatment of empty values. A round trip
// alone would not notice a renamed or moved member, because reader and writer could change
// together.
TEST(RequestMessage, WrittenFormIsExact) {
  EXPECT_EQ(*request_json(Heartbeat{"abc"}), R"({"kind":"heartbeat","peer_id":"abc"})");
  EXPECT_EQ(*request_json(Join{"n"}), R"({"kind":"join","name":"n"})");
  // An unset optional is written as null and not left out, although the reader accepts this kind
  // without its last value.
  EXPECT_EQ(*request_json(AutoFileFailed{"p", "k", std::nullopt}),
            R"({"kind":"auto_file_failed","peer_id":"p","key":"k","selection_generation":null})");
  // An empty list is written as [] and unset numbers and scopes as null, so the number of members
  // does not depend on the content.
  EXPECT_EQ(*request_json(Exchange{"p", 1, 2, {}, std::nullopt, std::nullopt}),
            R"({"kind":"exchange","peer_id":"p","sequence":1,"cursor":2,"changes":[],"interval_seconds":null,"scope":null})");
  EXPECT_EQ(*request_json(FileBegin{"p", SyncFile{"a", 1, "h"}, std::nullopt}),
            R"({"kind":"file_begin","peer_id":"p","file":{"name":"a","size":1,"sha256":"h"},"transfer_key":null})");
  // The data member of FileWrite leaves no trace in the text; only the offset and the identifying
  // members are written.
  EXPECT_EQ(*request_json(FileWrite{"p", "h", 0, std::nullopt, {}}),
            R"({"kind":"file_write","peer_id":"p","sha256":"h","offset":0,"transfer_key":null})");
  // A known record is written as a two-element array, key then kind, even inside the object form.
  // The colon in "a:b" belongs to the key and splits nothing.
  EXPECT_EQ(*request_json(ResumeJoin{"n", "d", "p", {KnownRecord{"a:b", SyncRecordKind::kOcr}}}),
            R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a:b","ocr"]]})");
}

TEST(RequestMessage, ReaderRefusals) {
  // The flag says only whether reading succeeds; which error a refused text gives is not checked.
  struct Case { std::string_view text; bool ok; };
  // Number rows sit at the type limits: cursor takes 18446744073709551615 (2^64 - 1) and refuses
  // one more, interval_seconds takes 4294967295 (2^32 - 1) and refuses one more. A fraction such
  // as 1.0 or a quoted number is refused too. In arrays, file_begin and auto_file_failed may lack
  // their last optional value, while exchange must spell out both nulls. After the closing brace
  // only whitespace may follow.
  const Case cases[] = {
      {R"({"peer_id":"p","kind":"leave"})", true},                 // kind may come last
      {R"({"kind":"leave","kind":"leave","peer_id":"p"})", false},  // second kind
      {R"({"peer_id":"p"})", false},                               // no kind
      {R"({"kind":"Leave","peer_id":"p"})", false},                 // tags are case-sensitive
      {R"({"kind":1,"peer_id":"p"})", false},
      {R"({"kind":"heartbeat","peer_id":"p","x":1})", false},       // undeclared member
      {R"({"kind":"heartbeat","peer_id":"p","peer_id":"p"})", false},
      {R"({"kind":"heartbeat"})", false},                           // missing member
      {R"({"kind":"heartbeat","peer_id":null})", false},
      {R"({"kind":"heartbeat","peer_id":1})", false},
      {R"({"kind":"join","name":"n","peer_id":"p"})", false},       // join declares no peer_id
      {R"({"kind":"file_control","peer_id":"p","key":"k","paused":true})", false},
      {R"({"kind":"file_control","peer_id":"p","key":"k","paused":true,"cancelled":null})", false},
      {R"({"kind":"live_text_poll","peer_id":"p","cursor":-1})", false},
      {R"({"kind":"live_text_poll","peer_id":"p","cursor":1.0})", false},
      {R"({"kind":"live_text_poll","peer_id":"p","cursor":"1"})", false},
      {R"({"kind":"live_text_poll","peer_id":"p","cursor":18446744073709551615})", true},
      {R"({"kind":"live_text_poll","peer_id":"p","cursor":18446744073709551616})", false},
      {R"({"kind":"exchange","peer_id":"p","sequence":1,"cursor":1,"changes":[],"interval_seconds":4294967296})", false},
      {R"({"kind":"exchange","peer_id":"p","sequence":1,"cursor":1,"changes":[],"interval_seconds":4294967295})", true},
      {R"({"kind":"exchange","peer_id":"p","sequence":1,"cursor":1,"changes":null})", false},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[]})", true},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[{"a":"b"}]})", false},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a"]]})", false},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a","ocr","x"]]})", false},
      {R"({"kind":"resume_join","name":"n","device_id":"d","peer_id":"p","known":[["a","OCR"]]})", false},
      {R"(["heartbeat","p"])", true},
      {R"(["heartbeat"])", false},
      {R"(["heartbeat","p","q"])", false},
      {R"([])", false},
      {R"(["file_begin","p",{"name":"a","size":1,"sha256":"h"}])", true},
      {R"(["exchange","p",1,2,[]])", false},                        // interval and scope must stand
      {R"(["exchange","p",1,2,[],null,null])", true},
      {R"(["auto_file_failed","p","k"])", true},
      {R"("heartbeat")", false},
      {R"({"kind":"heartbeat","peer_id":"p"} )", true},
      {"{\"kind\":\"heartbeat\",\"peer_id\":\"p\"}\n\r\t", true},
      {R"({"kind":"heartbeat","peer_id":"p"}x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = request_deserialize(c.text);
    // A row that is refused against expectation prints the reader's error; one that is wrongly
    // accepted has no error to print, so the trace above is what identifies it.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
  }
}

// Checks that the budget is inclusive: a text of exactly kJsonBudget bytes is written, one byte
// more is refused.
TEST(RequestMessage, WriterBudgetIsSeventyTwoMebibytesLessTheFrame) {
  // The heartbeat around an empty peer_id takes 33 bytes. The letter 'a' needs no escaping, so
  // each one adds a single byte and the peer of kJsonBudget - 33 letters fills the budget exactly.
  const std::size_t overhead = std::string_view(R"({"kind":"heartbeat","peer_id":""})").size();
  std::string peer(kJsonBudget - overhead, 'a');
  auto exact = request_json(Heartbeat{peer});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kJsonBudget);
  peer.push_back('a');
  auto over = request_json(Heartbeat{std::move(peer)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "SYNC_MESSAGE_TOO_LARGE");
}

// The object form is compared first, then a positional form built by hand from the same values.
TEST(ResponseMessage, RoundTripsInBothForms) {
  Response r = full_response();
  auto json = response_json(r);
  ASSERT_TRUE(json.has_value());
  auto back = response_deserialize(*json);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  Response expected = r;
  expected.file_reply->chunk.reset();  // chunks travel as the attachment
  EXPECT_EQ(*back, expected);

  Json object = Json::parse(*json);
  // The order is spelled out here and not taken from the parsed object, so this list pins the
  // positional order of all eleven members by itself. A member added to Response has to be placed
  // here too.
  Json array = Json::array({object["liveCursor"], object["liveTexts"], object["fileReply"], object["error"],
                            object["peerId"], object["coordinatorPeerId"], object["cursor"],
                            object["intervalSeconds"], object["scope"], object["peers"], object["events"]});
  auto from_array = response_deserialize(array.dump());
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, expected);
  // Drops events, the last of the eleven. Unlike the trailing optionals of some requests, it is
  // required, so ten values are refused.
  array.erase(array.size() - 1);
  EXPECT_FALSE(response_deserialize(array.dump()).has_value());
}

// Two kinds of empty are told apart: liveCursor, liveTexts and fileReply vanish when unset, while
// error is always written, as null if there is none.
TEST(ResponseMessage, EmptyMembersAreLeftOutOrWrittenAsTheyStand) {
  Response r = error_response(LanFailure::kSessionExpired);
  auto json = *response_json(r);
  // Starting directly with error already shows that nothing stands before it; the searches further
  // down also rule out the three names anywhere else in the text.
  EXPECT_TRUE(json.starts_with(R"({"error":"SYNC_SESSION_EXPIRED","peerId":"","coordinatorPeerId":"","cursor":0,"intervalSeconds":5,"scope":{)"));
  EXPECT_TRUE(json.ends_with(R"("peers":[],"events":[]})"));
  EXPECT_EQ(json.find("liveCursor"), std::string::npos);
  EXPECT_EQ(json.find("liveTexts"), std::string::npos);
  EXPECT_EQ(json.find("fileReply"), std::string::npos);
  // error_response passes on a bare code only. A description without a code is replaced by the
  // general local data error, so "disk full" does not reach the peer.
  EXPECT_EQ(error_response(LanError::described("disk full")).error->text(), "SYNC_LOCAL_DATA_ERROR");
  EXPECT_EQ(error_response(LanError::parse("SYNC_")).error->text(), "SYNC_");  // longer than 4 characters: a code
  // Lower-case letters after the prefix do not make a code, so this text is replaced like a
  // description.
  EXPECT_EQ(error_response(LanError::parse("SYNC_io")).error->text(), "SYNC_LOCAL_DATA_ERROR");
  // Even a known code is replaced once it carries a detail; the plain code of the first response
  // above went through unchanged.
  EXPECT_EQ(error_response(LanError(LanFailure::kTimeout, "slow")).error->text(), "SYNC_LOCAL_DATA_ERROR");
  r.error.reset();
  EXPECT_TRUE(response_json(r)->starts_with(R"({"error":null,)"));
}

// A peer's failure text is read into its code where the message is read, and written back
// byte for byte: a known code, one this program does not make, a detail, or no code at all.
TEST(ResponseMessage, PeerFailureTextIsTypedOnReadAndWrittenBackUnchanged) {
  // A detail must follow the code after a colon and a space and must not be empty: "SYNC_TIMEOUT:
  // slow: very" is a timeout, but without the space, or with nothing after it, the text has no
  // code. A text shaped like a code but unknown becomes kForeign.
  const std::vector<std::pair<std::string, LanFailure>> cases = {
      {"SYNC_TIMEOUT", LanFailure::kTimeout},
      {"SYNC_TIMEOUT: slow: very", LanFailure::kTimeout},
      {"SYNC_NEWER_PEER_CODE", LanFailure::kForeign},
      {"SYNC_TIMEOUT:slow", LanFailure::kNoCode},
      {"SYNC_TIMEOUT: ", LanFailure::kNoCode},
      {"\u78c1\u76d8\u5df2\u6ee1", LanFailure::kNoCode},
      {"", LanFailure::kNoCode},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    Response r = full_response();
    r.file_reply->chunk.reset();
    Json written = Json::parse(*response_json(r));
    // The text is put into the finished JSON, past the program's own error types, as a peer would
    // send it. It is pasted between quotes unescaped, so a new case must not contain a quote or a
    // backslash.
    written["error"] = Json::parse("\"" + text + "\"");
    // The same text goes into a nested receipt, so both places where a response carries an error
    // are covered. This needs full_response to supply at least one receipt.
    written["fileReply"]["receipts"][0]["error"] = written["error"];
    const std::string json = written.dump();
    auto read = response_deserialize(json);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    ASSERT_TRUE(read->error && read->file_reply && !read->file_reply->receipts.empty());
    EXPECT_EQ(read->error->code, code);
    EXPECT_EQ(read->file_reply->receipts[0].error->code, code);
    // Compares whole texts, so reading must keep the original wording even where the code is
    // kNoCode or kForeign.
    EXPECT_EQ(*response_json(*read), json);

    // The request side carries a failure text as well. FileFailed starts with an empty error that
    // is then overwritten, and has to give the same code and the same bytes as the response did.
    Json failed = Json::parse(*request_json(FileFailed{"p", "k", {}}));
    failed["error"] = written["error"];
    auto request = request_deserialize(failed.dump());
    ASSERT_TRUE(request.has_value()) << request.error().text();
    EXPECT_EQ(std::get<FileFailed>(*request).error.code, code);
    EXPECT_EQ(*request_json(*request), failed.dump());
  }
}

TEST(ResponseMessage, ReaderRefusals) {
  // The scope is written by the real writer and spliced into each row, so the table does not break
  // when the default scope changes.
  const std::string scope = *[] {
    BoundedJsonWriter w(kUnboundedBudget);
    json_write_sync_scope(w, default_sync_scope());
    return std::optional<std::string>(std::string(w.text()));
  }();
  // Puts extra members in front of the required ones. The argument must be empty or end in a
  // comma, or the row would be refused for bad syntax instead of the reason it is there for.
  auto with = [&](std::string_view extra) {
    return "{" + std::string(extra) + R"("peerId":"p","coordinatorPeerId":"c","cursor":1,"intervalSeconds":5,"scope":)" +
           scope + R"(,"peers":[],"events":[]})";
  };
  struct Case { std::string text; bool ok; };
  // In the rows using replace, the number is the length of the text searched for, 19 for
  // "intervalSeconds":5 with its quotes; change both together. Null is accepted for liveCursor,
  // fileReply and error, but not for liveTexts, peers or an event's oneTime. Records inside the
  // object may be positional, as fileReply [0,[]] shows.
  const Case cases[] = {
      {with(""), true},
      {with(R"("liveCursor":null,"fileReply":null,"error":null,)"), true},
      {with(R"("liveTexts":null,)"), false},
      {with(R"("extra":1,)"), false},
      {with(R"("error":null,"error":null,)"), false},
      {with(R"("liveTexts":[{"version":1,"text":"t","sourcePeerId":"s"}],)"), false},
      {with(R"("liveTexts":[[1,"t","s","n"]],)"), true},
      {with(R"("fileReply":{"offset":0,"receipts":[]},)"), true},
      {with(R"("fileReply":{"offset":0},)"), false},
      {with(R"("fileReply":{"offset":0,"receipts":null},)"), false},
      {with(R"("fileReply":{"offset":0,"receipts":[],"attachment":"x"},)"), false},
      {with(R"("fileReply":[0,[]],)"), true},
      {with(R"("fileReply":{"offset":0,"receipts":[{"peerId":"p","bytes":1,"complete":true}]},)"), true},
      {with(R"("fileReply":{"offset":0,"receipts":[{"peerId":"p","bytes":1}]},)"), false},
      {R"({"peerId":"p","cursor":1,"intervalSeconds":5,"scope":)" + scope + R"(,"peers":[],"events":[]})", false},
      {std::string(with("")).replace(with("").find("\"intervalSeconds\":5"), 19, "\"intervalSeconds\":4294967296"), false},
      {std::string(with("")).replace(with("").find("\"cursor\":1"), 10, "\"cursor\":-1"), false},
      {std::string(with("")).replace(with("").find("\"events\":[]"), 11, R"("events":[{"sequence":1,"change":{"key":"k","recordKind":"ocr","created":false}}])"), true},
      {std::string(with("")).replace(with("").find("\"events\":[]"), 11, R"("events":[{"sequence":1,"change":{"key":"k","recordKind":"ocr","created":false},"oneTime":null}])"), false},
      {std::string(with("")).replace(with("").find("\"events\":[]"), 11, R"("events":[{"sequence":1,"change":{"key":"k","recordKind":"ocr","created":false},"x":1}])"), false},
      {std::string(with("")).replace(with("").find("\"peers\":[]"), 10, R"("peers":null)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = response_deserialize(c.text);
    // Accepted or refused is all that counts here, and a mismatch does not stop the remaining
    // rows.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
