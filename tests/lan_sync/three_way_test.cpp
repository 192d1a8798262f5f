// Deltas and the three-way decision per part: a table of (base, local, remote) cases per
// part, and two devices exchanging changes until nothing is left to send.
#include <gtest/gtest.h>

#include "lan_sync/data/three_way.h"
#include "support/hash.h"

namespace tessmark::lan_sync {
namespace {

using D = PartDecision;

// An empty base means the two sides never agreed on this part; an empty remote means the change
// does not carry it.
TEST(ThreeWayDecision, FollowsTheBaseline) {
  using O = std::optional<std::string>;
  // remote_wins matters only when both sides moved away from the base to different values. The
  // rows for one-sided edits show this by passing the flag that would favour the other side: the
  // remote edit is taken with false, and the local edit is kept with true.
  const struct { const char* name; O base; std::string local; O remote; bool remote_wins; D want; } cases[] = {
      {"not carried", "a", "b", std::nullopt, true, D::kUnchanged},
      {"echo", "a", "b", "b", true, D::kAgreed},
      {"no baseline", std::nullopt, "a", "b", false, D::kTakeRemote},
      {"remote edit", "a", "a", "b", false, D::kTakeRemote},
      {"local edit, remote at base", "a", "b", "a", true, D::kKeepLocal},
      {"both edited, remote wins", "a", "b", "c", true, D::kConflictRemoteWins},
      {"both edited, local wins", "a", "b", "c", false, D::kConflictLocalWins},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(decide_part(tc.base, tc.local, tc.remote, tc.remote_wins), tc.want);
  }
  // The receiver's own id comes first, the sender's second, and the greater id wins. The two
  // devices get opposite answers for the same conflict, so both settle on the same value.
  EXPECT_TRUE(remote_wins_conflicts("peer-a", "peer-b"));
  EXPECT_FALSE(remote_wins_conflicts("peer-b", "peer-a"));
}

SyncImage image_bytes(const std::string& bytes) { return SyncImage{sha256_hex(bytes), bytes}; }

// Carries only the digest of its image. A device that is to send this record also needs the bytes
// in its images map, under that digest.
RecordSnapshot ocr_record() {
  RecordSnapshot s;
  s.kind = SyncRecordKind::kOcr;
  s.timestamp = 1000;
  s.content = SyncContent{1000, "recognised", std::nullopt, {}, {}, {}, {}, {}};
  s.image_sha256 = sha256_hex("image");
  s.tags = {"work"};
  s.note = "a note";
  return s;
}

// Gives equal content on each call, so its digest can be compared between devices.
SyncAnnotation an_annotation() { return SyncAnnotation{Json::object(), image_bytes("rendered"), 1, 1, 1, 1}; }

// A device's record store in miniature: the local snapshot and its image bytes.
struct Device {
  explicit Device(std::string id) : peer_id(std::move(id)) {}
  std::string peer_id;
  RecordSnapshot record;
  // The state both last agreed on, and what this device sent in the current exchange. A
  // change that arrives in the same exchange was made without knowing ours, so it is
  // merged against the agreed state; the sent state becomes agreed once the exchange ends.
  std::optional<RecordSnapshot> baseline;
  std::optional<RecordSnapshot> in_flight;
  // Set by any applied change, even one that writes nothing, and cleared at the end of the
  // exchange. It tells finish_exchange that apply has already worked out the baseline.
  bool touched = false;
  // Image bytes by their SHA-256 digest, the same value as the record's image_sha256.
  std::map<std::string, std::string> images;
  std::vector<std::string> paste_versions;
  // Counts applied changes that wrote something, not the parts written.
  int writes = 0;
  int conflicts = 0;

  // The image is looked up when the callback runs, and at() throws if its digest has no bytes. The
  // callback captures this device, so it must not outlive it. The annotation is a fixed one,
  // whatever digest the record holds.
  ExportPayloads payloads() {
    return {[this] { return std::optional<SyncImage>(image_bytes(images.at(*record.image_sha256))); },
            [] { return std::optional<SyncAnnotation>(an_annotation()); }};
  }

  std::optional<SyncChange> export_change() {
    // Without a baseline the whole record goes out as a created change; with one, only the parts
    // that differ. An empty result means there is nothing to send, and in_flight is then left
    // alone.
    auto c = sync_change_delta("a:rec", baseline, record, payloads());
    if (c) in_flight = record;
    return c;
  }

  void finish_exchange() {
    // After an apply the baseline already reflects both sides. Replacing it with the sent record
    // would claim agreement on a value the other device may have overruled, such as a note that
    // lost its conflict.
    if (in_flight && !touched) baseline = in_flight;
    in_flight.reset();
    touched = false;
  }

  void apply(const SyncChange& c, std::string_view from) {
    touched = true;
    // Kept because record is changed below, while next_baseline needs the state before the merge
    // as well as after it.
    RecordSnapshot before = record;
    MergePlan plan = plan_merge(baseline, record, received_parts(c), remote_wins_conflicts(peer_id, from));
    if (!plan.writes_anything()) {
      // A change that writes nothing can still move the baseline: when both sides hold the same
      // new value, it is now agreed and need not be sent again.
      baseline = next_baseline(baseline, before, record, plan);
      return;
    }
    ++writes;
    conflicts += plan.conflicts;
    auto r = received_parts(c);
    // Kind, timestamp and file are not decided part by part; a created change simply sets them,
    // with 0 for a missing timestamp. The commas keep all three assignments under the one if.
    if (c.created) record.kind = c.record_kind, record.timestamp = c.timestamp.value_or(0), record.file = c.file;
    // Each part is written only if its own decision says so. That also guards the dereferences
    // below: a part that the change does not carry is decided as kUnchanged, so its empty optional
    // must not be read.
    if (part_decision_writes(plan.content)) record.content = r.content;
    if (part_decision_writes(plan.text)) record.text = r.text;
    if (part_decision_writes(plan.image)) {
      // The digest and the bytes are stored together, so that a later export from this device can
      // find the image it names.
      record.image_sha256 = *r.image_sha256;
      images[c.image->sha256] = c.image->data;
    }
    if (part_decision_writes(plan.annotation)) record.annotation_sha256 = *r.annotation_sha256;
    if (part_decision_writes(plan.favorite)) record.favorite = *r.favorite;
    if (part_decision_writes(plan.group)) record.group = *r.group;
    if (part_decision_writes(plan.tags)) record.tags = *r.tags;
    if (part_decision_writes(plan.note)) record.note = *r.note;
    // The three pins arrive in one object but are decided separately, so one list's pin can change
    // while another keeps its local value.
    if (part_decision_writes(plan.pin_history)) record.pins.history = r.pins->history;
    if (part_decision_writes(plan.pin_favorites)) record.pins.favorites = r.pins->favorites;
    if (part_decision_writes(plan.pin_archive)) record.pins.archive = r.pins->archive;
    // This can only turn collected on; no change turns it off here.
    if (plan.collected) record.collected = true;
    if (plan.losing_text) {
      if (record.kind == SyncRecordKind::kOcr && record.content) {
        // The id comes from the losing text itself, the first 16 hex digits of its digest. The
        // same text therefore gets the same id on either device, and the search below keeps it
        // from being added twice.
        std::string id = "lan-conflict-" + sha256_hex(*plan.losing_text).substr(0, 16);
        bool known = false;
        for (const auto& v : record.content->versions) known = known || v.id == id;
        if (!known) record.content->versions.push_back(SyncVersion{id, *plan.losing_text, {}, {}, record.timestamp, {}, {}});
      } else {
        // Also reached by an OCR record without content, which has no version list to add to.
        paste_versions.push_back(*plan.losing_text);
      }
    }
    baseline = next_baseline(baseline, before, record, plan);
  }
};

// Both devices export, then each applies the other's change; until both are quiet.
int exchange_until_quiet(Device& a, Device& b) {
  // Answers the number of rounds in which something was sent: 0 if both were quiet from the start,
  // -1 if ten rounds were not enough, which means the devices do not converge.
  for (int round = 0; round < 10; ++round) {
    // Both exports are taken before either change is applied, so the two changes cross and neither
    // sender knows of the other's edit.
    auto from_a = a.export_change();
    auto from_b = b.export_change();
    if (!from_a && !from_b) return round;
    if (from_a) b.apply(*from_a, a.peer_id);
    if (from_b) a.apply(*from_b, b.peer_id);
    a.finish_exchange();
    b.finish_exchange();
  }
  return -1;
}

// Two devices that already agree on one record. The first round brings b level with a and the
// second finds nothing to send, hence the 1. The write counts are then reset so that a test sees
// only its own.
struct Pair {
  Device a{"peer-a"}, b{"peer-b"};
  Pair() {
    a.record = ocr_record();
    a.images[*a.record.image_sha256] = "image";
    EXPECT_EQ(exchange_until_quiet(a, b), 1);
    EXPECT_EQ(a.record, b.record);
    a.writes = b.writes = 0;
  }
};

using Edit = void (*)(RecordSnapshot&);
// The edits are plain function pointers, so the lambdas can't capture. The remote edit is also run
// on a copy of a's edited record to build the expected result, so it must set its values outright
// and leave a's part alone.
struct PartCase {
  const char* name;
  Edit local;   // made on a after the baseline
  Edit remote;  // made on b after the baseline, on another part
};

// The annotation row uses the digest of an_annotation because that is the one a device's payloads
// send; another digest would not match what arrives.
const PartCase kPartCases[] = {
    {"text", [](RecordSnapshot& s) { s.content->result = "fixed here"; }, [](RecordSnapshot& s) { s.note = "there"; }},
    {"image", [](RecordSnapshot& s) { s.image_sha256 = sha256_hex("image"); s.favorite = true; },
     [](RecordSnapshot& s) { s.tags = {"x"}; }},
    {"annotation", [](RecordSnapshot& s) { s.annotation_sha256 = annotation_digest(an_annotation()); }, [](RecordSnapshot& s) { s.pins.history = true; }},
    {"favourite", [](RecordSnapshot& s) { s.favorite = true; }, [](RecordSnapshot& s) { s.note = "remote note"; }},
    {"group",
     [](RecordSnapshot& s) { s.group = SyncGroup{"a:g", "Group", 2, 5}; },
     [](RecordSnapshot& s) { s.tags = {"work", "home"}; }},
    {"tags", [](RecordSnapshot& s) { s.tags = {"mine"}; }, [](RecordSnapshot& s) { s.content->result = "re-read"; }},
    {"note", [](RecordSnapshot& s) { s.note = "local note"; }, [](RecordSnapshot& s) { s.pins.archive = true; }},
    {"history pin", [](RecordSnapshot& s) { s.pins.history = true; }, [](RecordSnapshot& s) { s.pins.favorites = true; }},
    {"favourites pin", [](RecordSnapshot& s) { s.pins.favorites = true; }, [](RecordSnapshot& s) { s.pins.archive = true; }},
    {"archive pin", [](RecordSnapshot& s) { s.pins.archive = true; }, [](RecordSnapshot& s) { s.group = SyncGroup{"b:g", "G", 0, {}}; }},
    {"collected", [](RecordSnapshot& s) { s.collected = true; }, [](RecordSnapshot& s) { s.note = "n2"; }},
};

TEST(ThreeWayMerge, LocalEditSurvivesAndRemoteEditOfAnotherPartApplies) {
  for (const auto& tc : kPartCases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    tc.local(p.a.record);
    tc.remote(p.b.record);
    // The expected record is a's edit with b's edit laid on top, which is possible because the two
    // touch different parts.
    RecordSnapshot want = p.a.record;
    tc.remote(want);
    // Only b's change travels first: a keeps its edit and takes b's.
    auto from_b = p.b.export_change();
    ASSERT_TRUE(from_b.has_value());
    p.a.apply(*from_b, p.b.peer_id);
    p.a.finish_exchange();
    // Nothing was applied on b, so its sent record becomes its baseline. On a, the baseline was
    // set by apply and lacks a's own edit, which is why that edit still goes out in the next
    // exchange.
    p.b.finish_exchange();
    EXPECT_EQ(p.a.record, want);
    EXPECT_EQ(p.a.conflicts, 0);
    // a's own edit is still unsent, and the next exchange brings b level.
    EXPECT_GE(exchange_until_quiet(p.a, p.b), 1);
    EXPECT_EQ(p.a.record, want);
    EXPECT_EQ(p.b.record, want);
  }
}

TEST(ThreeWayMerge, ADeltaCarriesOnlyWhatDiffers) {
  Pair p;
  p.a.record.note = "changed";
  auto c = p.a.export_change();
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->created);
  EXPECT_FALSE(c->content || c->image || c->favorite || c->annotation);
  ASSERT_TRUE(c->organization.has_value());
  EXPECT_EQ(c->organization->note, "changed");
  EXPECT_FALSE(c->organization->tags || c->organization->pins || c->organization->group);
  // No change came in meanwhile, so the sent record becomes the baseline and the second export
  // finds no difference.
  p.a.finish_exchange();
  EXPECT_FALSE(p.a.export_change().has_value());  // nothing left after the send
}

TEST(ThreeWayMerge, BothSidesEditingOnePartConverge) {
  // The pin row expects no conflict: both sides set the same value, so each finds the other's
  // equal to its own and counts it as agreed.
  const struct { const char* name; Edit on_a; Edit on_b; int conflicts; } cases[] = {
      {"note", [](RecordSnapshot& s) { s.note = "from a"; }, [](RecordSnapshot& s) { s.note = "from b"; }, 1},
      {"tags", [](RecordSnapshot& s) { s.tags = {"a"}; }, [](RecordSnapshot& s) { s.tags = {"b"}; }, 1},
      {"history pin", [](RecordSnapshot& s) { s.pins.history = true; }, [](RecordSnapshot& s) { s.pins.history = true; }, 0},
      {"ocr text", [](RecordSnapshot& s) { s.content->result = "text a"; }, [](RecordSnapshot& s) { s.content->result = "text b"; }, 1},
  };
  // Runs each row with the changes crossing and with b's change reaching a before a has sent
  // anything. The result must be the same either way.
  for (bool b_first : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (b_first ? ", b sends first" : ", both send"));
      Pair p;
      tc.on_a(p.a.record);
      tc.on_b(p.b.record);
      if (b_first) {
        auto from_b = p.b.export_change();
        ASSERT_TRUE(from_b.has_value());
        p.a.apply(*from_b, p.b.peer_id);
        p.a.finish_exchange();
        p.b.finish_exchange();
      }
      // Rejects only the -1 of devices that never settle. When b went first, a may already be
      // level, so 0 rounds is a valid answer.
      EXPECT_GE(exchange_until_quiet(p.a, p.b), 0);
      EXPECT_EQ(p.a.record, p.b.record);
      // One device or both may notice the conflict, depending on who sent first, so only its
      // presence is compared and not the count.
      EXPECT_EQ(p.a.conflicts + p.b.conflicts > 0, tc.conflicts > 0);
      if (std::string_view(tc.name) == "note") {
        EXPECT_EQ(p.a.record.note, "from b");  // the greater peer id wins
      }
      if (std::string_view(tc.name) == "ocr text") {
        EXPECT_EQ(p.a.record.content->result, "text b");
        ASSERT_EQ(p.a.record.content->versions.size(), 1u);
        EXPECT_EQ(p.a.record.content->versions[0].result, "text a");  // the losing text is kept
      }
    }
  }
}

TEST(ThreeWayMerge, AnEchoOfOnesOwnChangeWritesNothing) {
  Pair p;
  p.a.record.note = "edited";
  p.a.record.pins.archive = true;
  auto c = p.a.export_change();
  ASSERT_TRUE(c.has_value());
  RecordSnapshot before = p.a.record;
  // Applied before the exchange ends, so the baseline still holds the note "a note" while the
  // local and the incoming value are both "edited". That is agreement, so nothing is written. The
  // empty export at the end shows that the baseline moved all the same.
  p.a.apply(*c, p.a.peer_id);  // the hub delivers it back to its sender
  p.a.finish_exchange();
  EXPECT_EQ(p.a.writes, 0);
  EXPECT_EQ(p.a.record, before);
  EXPECT_FALSE(p.a.export_change().has_value());
}

TEST(ThreeWayMerge, AnAnnotationIsTheSamePartWhateverItsMemberOrder) {
  SyncAnnotation a = an_annotation(), b = an_annotation(), c = an_annotation();
  a.document = Json::parse(R"({"x":1,"y":2})");
  b.document = Json::parse(R"({"y":2,"x":1})");
  // Only the order of members is ignored. 1.0 in place of 1 gives a different digest, so it counts
  // as an edit of the annotation.
  c.document = Json::parse(R"({"x":1.0,"y":2})");
  EXPECT_EQ(annotation_digest(a), annotation_digest(b));
  EXPECT_NE(annotation_digest(a), annotation_digest(c));
}

TEST(ThreeWayMerge, AFirstDeliveryIsACreatedChangeWithTimestampAndPayload) {
  Device a{"peer-a"};
  a.record = ocr_record();
  // A created change carries the image itself, so without these bytes the export would throw.
  a.images[*a.record.image_sha256] = "image";
  auto c = a.export_change();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->created);
  EXPECT_EQ(c->timestamp, 1000);
  ASSERT_TRUE(c->image.has_value());
  EXPECT_EQ(c->image->sha256, sha256_hex("image"));
  ASSERT_TRUE(c->organization.has_value());
  EXPECT_EQ(c->organization->tags, std::vector<std::string>{"work"});
}

}  // namespace
}  // namespace tessmark::lan_sync
