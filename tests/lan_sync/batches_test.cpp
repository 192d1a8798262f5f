// One bad record in a cycle: it is left out with its warning and the others travel.
#include <gtest/gtest.h>

#include "image_codec/image_codec.h"
#include "lan_sync/data/batches.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

SyncImage image_of(const std::string& bytes) { return SyncImage{sha256_hex(bytes), base64_encode(bytes)}; }

OutgoingRecord ocr(std::size_t i, std::string image_bytes) {
  OutgoingRecord r;
  r.key = "peer:rec-" + std::to_string(i);
  r.current.kind = SyncRecordKind::kOcr;
  r.current.timestamp = 1000 + static_cast<std::int64_t>(i);
  r.current.image_sha256 = sha256_hex(image_bytes);
  r.payloads.image = [bytes = std::move(image_bytes)] { return std::optional<SyncImage>(image_of(bytes)); };
  return r;
}

TEST(SyncBatches, ABadRecordIsLeftOutAndTheCycleGoesOn) {
  std::vector<std::uint8_t> px(4 * 4 * 4, 0x40);
  std::string small = *image_codec::encode_png_rgba(px.data(), 4, 4);
  std::vector<OutgoingRecord> records;
  records.push_back(ocr(0, std::string(25 * 1024 * 1024, 'x')));  // 25 MiB
  for (std::size_t i = 1; i <= 10; ++i) records.push_back(ocr(i, small));
  OutgoingBatch out = build_outgoing_batch(records);
  ASSERT_EQ(out.changes.size(), 10u);
  ASSERT_EQ(out.left_out.size(), 1u);
  EXPECT_EQ(out.left_out[0].key, "peer:rec-0");
  EXPECT_EQ(out.left_out[0].error, "数据格式错误：同步图片摘要或大小无效");
  EXPECT_EQ(out.sent.front(), 1u);

  // The receiving side meets a bad change among good ones the same way.
  std::vector<SyncChange> received = out.changes;
  SyncChange bad = received[3];
  bad.image->sha256 = std::string(64, 'f');
  received.insert(received.begin() + 3, bad);
  ReceivedBatch in = check_received_batch(received);
  EXPECT_EQ(in.accepted.size(), 10u);
  ASSERT_EQ(in.left_out.size(), 1u);
  EXPECT_EQ(in.left_out[0].error, "数据格式错误：同步图片 SHA-256 不匹配");
}

}  // namespace
}  // namespace tessmark::lan_sync
