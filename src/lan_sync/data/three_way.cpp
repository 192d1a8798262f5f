// Deltas against the baseline and the per-part three-way decision.
#include "lan_sync/data/three_way.h"

#include "support/hash.h"

namespace tessmark::lan_sync {
namespace {

// Compares records part by part, once for sending and once for receiving, without touching a
// store. For sending, sync_change_delta puts the parts that differ from the baseline into a
// change. For receiving, received_parts unpacks a change, plan_merge decides each part from
// baseline, local and remote values, and next_baseline uses that plan to choose the values the
// next delta is measured against. In nested optionals an empty outer level means the part was not
// sent or has no baseline, while an empty inner level means the part itself is absent.
std::optional<std::string> content_result(const std::optional<SyncContent>& c) {
  if (!c) return std::nullopt;
  return c->result;
}

// Only a conflict sets losing_text; when the losing side had no text, there is nothing to keep.
void keep_losing(MergePlan& plan, PartDecision d, const std::optional<std::string>& local,
                 const std::optional<std::string>& remote) {
  if (d == PartDecision::kConflictRemoteWins) plan.losing_text = local;
  if (d == PartDecision::kConflictLocalWins) plan.losing_text = remote;
}

// The baseline's value for a part changed here and still unsent, else what was read back.
template <class T>
void settle(T& out, const T& before, const T& base, PartDecision d) {
  // Example: baseline "a", local "b", nothing received. The row reads back "b", but the baseline
  // stays "a", so the next delta still sends "b". A conflict won locally goes the same way, which
  // is how the winning value reaches the peer.
  if (part_decision_writes(d) || d == PartDecision::kAgreed) return;
  if (before != base) out = base;
}

}  // namespace

bool part_decision_writes(PartDecision d) {
  return d == PartDecision::kTakeRemote || d == PartDecision::kConflictRemoteWins;
}

bool part_decision_is_conflict(PartDecision d) {
  return d == PartDecision::kConflictRemoteWins || d == PartDecision::kConflictLocalWins;
}

bool remote_wins_conflicts(std::string_view local_peer_id, std::string_view remote_peer_id) {
  // Each device calls this with the ids swapped, so different ids give opposite answers and one
  // common winner: between "a" and "b", the value of "b" stands on both. Equal ids favour the
  // local value.
  return remote_peer_id > local_peer_id;
}

bool MergePlan::writes_anything() const {
  for (PartDecision d : {content, text, image, annotation, favorite, group, tags, note, pin_history, pin_favorites,
                         pin_archive})
    if (part_decision_writes(d)) return true;
  // A losing text has to be stored even when the local value wins and no part is written.
  return collected || losing_text.has_value();
}

std::string annotation_digest(const SyncAnnotation& a) {
  // Members sorted, so a document whose members come in another order is the same part;
  // 1 and 1.0 are written apart and stay different.
  std::string document = nlohmann::json::parse(a.document.dump()).dump();
  // plan_merge compares this digest with the snapshot's annotation_sha256, so both must be
  // computed in the same way or equal annotations would look changed.
  return sha256_hex(document + "\n" + a.rendered.sha256 + "\n" + std::to_string(a.source_width) + "x" +
                    std::to_string(a.source_height));
}

// An empty result means either that nothing needs sending or that a needed payload could not be
// obtained.
std::optional<SyncChange> sync_change_delta(const std::string& key, const std::optional<RecordSnapshot>& baseline,
                                            const RecordSnapshot& current, const ExportPayloads& payloads) {
  SyncChange c;
  c.key = key;
  c.record_kind = current.kind;
  c.created = !baseline;
  c.collected = current.collected;
  RecordSnapshot empty;
  empty.kind = current.kind;
  // Without a baseline the comparison runs against an empty snapshot, so parts still at their
  // defaults are left out of a first delivery.
  const RecordSnapshot& base = baseline ? *baseline : empty;
  bool any = false;
  if (c.created) c.timestamp = current.timestamp;
  // Content or text that is now absent is not sent as a removal; annotation and group do have a
  // form for that.
  if (current.content && current.content != base.content) c.content = current.content, any = true;
  if (current.text && current.text != base.text) c.text = current.text, any = true;
  if (current.image_sha256 && current.image_sha256 != base.image_sha256) {
    // The payload is fetched only when the hash differs. If it is missing the whole change is
    // dropped, so a peer does not get the other parts without their image.
    if (!payloads.image) return std::nullopt;
    c.image = payloads.image();
    if (!c.image) return std::nullopt;
    any = true;
  }
  if (current.annotation_sha256 != base.annotation_sha256) {
    if (!current.annotation_sha256) {
      // An AnnotationChange with nothing set tells the peer to remove its annotation.
      c.annotation = AnnotationChange{};
    } else {
      auto a = payloads.annotation ? payloads.annotation() : std::nullopt;
      if (!a) return std::nullopt;
      c.annotation = AnnotationChange{std::move(*a)};
    }
    any = true;
  }
  // A path file travels only with its first delivery.
  if (current.file && c.created) c.file = current.file, any = true;
  if (current.favorite != base.favorite || (c.created && current.favorite)) c.favorite = current.favorite, any = true;
  SyncOrganization org;
  bool org_any = false;
  if (current.group != base.group) {
    org.group = current.group ? GroupChange{current.group} : GroupChange{};
    org_any = true;
  }
  if (current.tags != base.tags) org.tags = current.tags, org_any = true;
  if (current.note != base.note) org.note = current.note, org_any = true;
  if (current.pins != base.pins) org.pins = current.pins, org_any = true;
  if (org_any) c.organization = std::move(org), any = true;
  // A newly set collected mark is enough for a change; a cleared one is not. Example: only
  // collected went from false to true on a non-favourite, so the change carries collected and
  // favorite = false.
  if (!any && !(current.collected && !base.collected)) return std::nullopt;
  if (!any) c.favorite = current.favorite;  // the collected mark alone rides on a favourite part
  return c;
}

ReceivedParts received_parts(const SyncChange& c) {
  ReceivedParts r;
  r.content = c.content;
  r.text = c.text;
  if (c.image) r.image_sha256 = std::optional<std::string>(c.image->sha256);
  // Three cases: no change sent leaves the outer optional empty, a removal gives an empty inner
  // one, and a new annotation gives its digest.
  if (c.annotation)
    r.annotation_sha256 = c.annotation->set ? std::optional<std::string>(annotation_digest(*c.annotation->set))
                                            : std::optional<std::string>();
  r.favorite = c.favorite;
  if (c.organization) {
    const auto& o = *c.organization;
    if (o.group) r.group = o.group->set;
    r.tags = o.tags;
    r.note = o.note;
    r.pins = o.pins;
  }
  r.collected = c.collected;
  return r;
}

MergePlan plan_merge(const std::optional<RecordSnapshot>& baseline, const RecordSnapshot& local,
                     const ReceivedParts& remote, bool remote_wins_ties) {
  MergePlan plan;
  // Wraps the baseline's value once more, so a baseline without an image hash stays distinct from
  // having no baseline at all.
  auto base = [&](auto member) {
    using T = std::remove_cvref_t<decltype(local.*member)>;
    return baseline ? std::optional<T>((*baseline).*member) : std::optional<T>();
  };
  // The OCR text decides on its result alone, so an added version is no conflict.
  std::optional<std::optional<std::string>> base_result;
  if (baseline) base_result = content_result(baseline->content);
  std::optional<std::optional<std::string>> remote_result;
  if (remote.content) remote_result = std::optional<std::string>(remote.content->result);
  plan.content = decide_part(base_result, content_result(local.content), remote_result, remote_wins_ties);
  // Applies only while the local content still equals the baseline; with versions added on this
  // side too, the local content is kept.
  if (plan.content == PartDecision::kAgreed && remote.content != local.content &&
      (!baseline || local.content == baseline->content))
    plan.content = PartDecision::kTakeRemote;  // same text, other versions
  keep_losing(plan, plan.content, content_result(local.content), remote_result.value_or(std::nullopt));

  std::optional<std::optional<std::string>> remote_text;
  if (remote.text) remote_text = remote.text;
  plan.text = decide_part(base(&RecordSnapshot::text), local.text, remote_text, remote_wins_ties);
  keep_losing(plan, plan.text, local.text, remote.text);

  plan.image = decide_part(base(&RecordSnapshot::image_sha256), local.image_sha256, remote.image_sha256, remote_wins_ties);
  plan.annotation = decide_part(base(&RecordSnapshot::annotation_sha256), local.annotation_sha256,
                                remote.annotation_sha256, remote_wins_ties);
  plan.favorite = decide_part(base(&RecordSnapshot::favorite), local.favorite, remote.favorite, remote_wins_ties);
  plan.group = decide_part(base(&RecordSnapshot::group), local.group, remote.group, remote_wins_ties);
  plan.tags = decide_part(base(&RecordSnapshot::tags), local.tags, remote.tags, remote_wins_ties);
  plan.note = decide_part(base(&RecordSnapshot::note), local.note, remote.note, remote_wins_ties);
  // Pins travel as one group of three flags but are decided flag by flag, so a history pin set
  // here and an archive pin set there do not meet as one conflict.
  auto pin = [&](bool SyncPins::*flag) {
    std::optional<bool> b, r;
    if (baseline) b = baseline->pins.*flag;
    if (remote.pins) r = (*remote.pins).*flag;
    return decide_part(b, local.pins.*flag, r, remote_wins_ties);
  };
  plan.pin_history = pin(&SyncPins::history);
  plan.pin_favorites = pin(&SyncPins::favorites);
  plan.pin_archive = pin(&SyncPins::archive);
  // The mark is only ever switched on by a peer; a change without it does not clear the local one.
  plan.collected = remote.collected && !local.collected;
  for (PartDecision d : {plan.content, plan.text, plan.image, plan.annotation, plan.favorite, plan.group, plan.tags,
                         plan.note, plan.pin_history, plan.pin_favorites, plan.pin_archive})
    if (part_decision_is_conflict(d)) ++plan.conflicts;
  return plan;
}

RecordSnapshot next_baseline(const std::optional<RecordSnapshot>& baseline, const RecordSnapshot& before,
                             const RecordSnapshot& after, const MergePlan& plan) {
  RecordSnapshot out = after;
  // A first exchange has no older values to fall back on, so the read-back state is taken whole.
  if (!baseline) return out;
  const RecordSnapshot& b = *baseline;
  const RecordSnapshot& l = before;
  settle(out.content, l.content, b.content, plan.content);
  settle(out.text, l.text, b.text, plan.text);
  settle(out.image_sha256, l.image_sha256, b.image_sha256, plan.image);
  settle(out.annotation_sha256, l.annotation_sha256, b.annotation_sha256, plan.annotation);
  settle(out.favorite, l.favorite, b.favorite, plan.favorite);
  settle(out.group, l.group, b.group, plan.group);
  settle(out.tags, l.tags, b.tags, plan.tags);
  settle(out.note, l.note, b.note, plan.note);
  settle(out.pins.history, l.pins.history, b.pins.history, plan.pin_history);
  settle(out.pins.favorites, l.pins.favorites, b.pins.favorites, plan.pin_favorites);
  settle(out.pins.archive, l.pins.archive, b.pins.archive, plan.pin_archive);
  // A mark set here and not yet sent keeps the baseline's old value, so sync_change_delta still
  // sees it as new.
  if (!plan.collected && l.collected != b.collected) out.collected = b.collected;
  // A text that lost a conflict became a version of the OCR content on both sides; the
  // content is sent once more so the versions agree too.
  if (plan.losing_text && part_decision_is_conflict(plan.content)) out.content = b.content;
  return out;
}

}  // namespace tessmark::lan_sync
