// Sample messages and records for the LAN wire tests: every request kind, and changes
// with every member present.
#pragma once
#include <vector>

#include "lan_sync/wire/messages.h"
#include "helper_namespace.h"

namespace tessmark::lan_sync::testing {

// Builds ready-made protocol values in memory, touching no store or network. One change fills its
// members and the other sets just a key and a kind; the request list and the response both embed
// the two, so an edit to either alters several messages at once. Each call constructs fresh
// values, so a test may modify its result without affecting another. Extreme numbers, escapes and
// absent optionals are spread through them, which makes an encoding meet its edges.
inline SyncChange full_change() {
  SyncChange c;
  c.collected = true;
  SyncOrganization org;
  // 2^64 - 1 lies above both the signed 64-bit range and the 53 bits a double holds exactly, so a
  // codec passing through either type would change it.
  org.selection_generation = 18446744073709551615ull;
  org.selection_rule = std::string(64, 'a');
  org.selected = true;
  org.group = GroupChange{SyncGroup{"ocr:g1", "Group \"one\"", 3, -5}};
  org.pins = SyncPins{true, false, true};
  org.tags = std::vector<std::string>{"work", "two words"};
  org.note = "";
  c.organization = org;
  c.key = "0123456789abcdef0123456789abcdef:rec-1";
  c.record_kind = SyncRecordKind::kOcr;
  c.created = true;
  c.timestamp = -1;
  SyncContent content;
  content.timestamp = 1700000000000;
  // The tab and newline have to be escaped in JSON, while the last three bytes form one UTF-8
  // character and must stay together.
  content.result = "text\twith\nescapes \xe6\x96\x87";
  content.ocr_status = "incomplete";
  content.engine = "det";
  content.versions = {SyncVersion{"v1", "old", "p", std::nullopt, 5, std::nullopt, "m"}};
  c.content = content;
  c.text = "pasted";
  // This base64 text ends in one padding character and the rendered image's below ends in two, so
  // both padded forms occur.
  c.image = SyncImage{std::string(64, 'f'), "aGVsbG8="};
  c.favorite = false;
  SyncAnnotation a;
  a.document = Json::parse(R"({"schemaVersion":1,"objects":[{"z":1,"a":2.5}],"artboardWidth":10})");
  a.rendered = SyncImage{std::string(64, '0'), "AA=="};
  a.source_width = 4294967295u;
  a.source_height = 1;
  a.output_width = 2;
  a.output_height = 3;
  c.annotation = AnnotationChange{a};
  c.file = SyncFile{"report.pdf", 12345, std::string(64, 'b')};
  c.group = TransferGroup{"tg-1", "src", "Name", 0, 2, std::nullopt};
  return c;
}

inline SyncChange minimal_change() {
  SyncChange c;
  c.key = "k:1";
  c.record_kind = SyncRecordKind::kPathFile;
  return c;
}

inline ScopePatch sample_patch() {
  ScopePatch p;
  SelectionRule rule;
  rule.marked_only = true;
  rule.group_keys = {"ocr:a"};
  p.selection = rule;
  // An explicit false beside an explicit true lets a test tell a flag set to false from one left
  // alone.
  p.flags[4] = false;
  p.flags[24] = true;
  return p;
}

// One request of each of the 22 kinds, in declared order.
inline std::vector<Request> every_request_kind() {
  SelectionRule rule = default_selection_rule();
  rule.tag_names = {"work"};
  SyncScope scope = default_sync_scope();
  scope.flag("pasteText") = true;
  // FileWrite's byte vector uses parentheses to mean 1000 copies of 0x5a; braces would make it a
  // list of two elements, and 1000 does not fit a byte.
  return {
      SetSendingRule{"p1", rule},
      AutoFileReserve{"p1", {full_change(), minimal_change()}},
      AutoFileReady{"p1", full_change()},
      AutoFileFailed{"p1", "k:1", 7},
      FileControl{"p1", "k:1", true, false},
      FileState{"p1", "k:1"},
      LiveTextUpdate{"p1", 9, {"p2", "p3"}, "live"},
      LiveTextPoll{"p1", 18446744073709551615ull},
      Heartbeat{"abc"},
      FileBegin{"p1", SyncFile{"a.txt", 3, std::string(64, 'c')}, "tk"},
      FileWrite{"p1", std::string(64, 'd'), 65536, std::nullopt, std::vector<std::uint8_t>(1000, 0x5a)},
      FileRead{"p1", "k:1", 10},
      FileReceived{"p1", "k:1"},
      FileFailed{"p1", "k:1", LanFailure::kFileInvalid},
      FileStatus{"p1", "k:1"},
      Join{"Laptop"},
      ResumeJoin{"Laptop", "dev", "p1", {KnownRecord{"a:1", SyncRecordKind::kPasteImage}}},
      JoinApproved{"Laptop", scope, {PeerInfo{"id1", "One"}, PeerInfo{"id2", "Two"}}},
      ExchangePartial{"p1", 1, 2, {minimal_change()}},
      Exchange{"p1", 3, 4, {}, 4294967295u, sample_patch()},
      Transfer{"p1", {"p2"}, full_change()},
      Leave{"p1"},
  };
}

inline Response full_response() {
  Response r;
  r.live_cursor = 12;
  r.live_texts = {LiveText{1, "hello", "p2", "Desk"}};
  FileReply reply;
  reply.offset = 5;
  // One receipt pairs true with no error, the other false with an error, so both forms of the
  // optional are encoded.
  reply.receipts = {FileReceipt{"p2", 4, true, std::nullopt},
                    FileReceipt{"p3", 0, false, LanError(LanFailure::kTransferTargetLeft)}};
  reply.paused = true;
  r.file_reply = reply;
  r.error = std::nullopt;
  r.peer_id = "p1";
  r.coordinator_peer_id = "p0";
  r.cursor = 18446744073709551615ull;
  r.interval_seconds = 4294967295u;
  r.scope = default_sync_scope();
  r.peers = {PeerInfo{"p0", "Hub"}};
  r.events = {SyncEvent{1, full_change(), true}, SyncEvent{2, minimal_change(), false}};
  return r;
}

}  // namespace tessmark::lan_sync::testing
