// Registration of assets by content digest: one asset per digest, one occurrence per
// (path, digest, size), revival of a queued occurrence only before the collector touched it.
#include "testing/asset_store_fixture.h"

namespace tessmark::storage {
namespace {

using testing::StoreFixture;

const std::string kSha = std::string(64, 'a');

// sha sets the digest of the asset alone; each file entry carries kSha and size 10 even when sha
// is nullopt. Equal paths therefore describe the same occurrence.
AssetRegistration reg_at(std::vector<std::string> paths, std::optional<std::string> sha = kSha) {
  AssetRegistration r;
  r.kind = "image";
  r.content_sha256 = sha;
  r.byte_size = 10;
  for (auto& p : paths) {
    AssetFileRegistration f;
    f.managed_path = std::move(p);
    f.sha256 = kSha;
    f.byte_size = 10;
    r.files.push_back(std::move(f));
  }
  return r;
}

class AssetRegistrationByDigest : public ::testing::Test {
 protected:
  // The result holds the occurrence keys, which the tests read by position: entry 0 belongs to
  // files[0].
  StorageResult<std::vector<std::int64_t>> add(const AssetRegistration& r) {
    return fx.write<std::vector<std::int64_t>>([&](Connection& conn) { return register_asset_by_sha256(conn, r); });
  }
  StoreFixture fx;
};

TEST_F(AssetRegistrationByDigest, OneAssetPerDigestAndOneOccurrencePerPath) {
  auto first = add(reg_at({"assets/a/x.png"}));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto again = add(reg_at({"assets/a/x.png"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  auto second_path = add(reg_at({"assets/b/x.png"}));
  ASSERT_TRUE(second_path.has_value());
  // A new path under a known digest adds an occurrence to the existing asset: three registrations
  // so far leave one asset row and two file rows.
  EXPECT_NE((*second_path)[0], (*first)[0]);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 2);
  // The same occurrence twice in one registration gives its key twice.
  auto twice = add(reg_at({"assets/a/x.png", "assets/a/x.png"}));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ((*twice)[0], (*twice)[1]);
  // Without a digest nothing is shared.
  auto plain = add(reg_at({}, std::nullopt));
  ASSERT_TRUE(plain.has_value());
  // The registration without a digest made the second asset. It has no files, so its key list is
  // empty and expect_single_asset_file reports 0.
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 2);
  EXPECT_TRUE(plain->empty());
  auto none = expect_single_asset_file(*plain);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "数据格式错误：期望资源恰好注册一个文件，实际为 0 个");
}

TEST_F(AssetRegistrationByDigest, AFoundAssetKeepsWhatTheRegistrationLeavesOut) {
  AssetRegistration r = reg_at({"assets/a/x.png"});
  r.media_type = "image/png";
  ASSERT_TRUE(add(r).has_value());
  // Left-out fields keep their stored values, while status is given and replaces the old one. The
  // query counts the row only if all three hold at once.
  r.media_type.reset();
  r.byte_size.reset();
  r.status = "missing";
  ASSERT_TRUE(add(r).has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets WHERE media_type = 'image/png' AND byte_size = 10 AND "
                         "status = 'missing'"),
            1);
}

TEST_F(AssetRegistrationByDigest, PresenceIsOnlyEverRaised) {
  AssetRegistration r = reg_at({"assets/a/x.png"});
  auto pk = add(r);
  ASSERT_TRUE(pk.has_value());
  // Lowers the flag straight in the table so both registrations below start from 0: false leaves
  // it at 0, true sets it to 1.
  fx.exec("UPDATE asset_files SET is_present = 0");
  r.files[0].is_present = false;
  r.files[0].sha256 = kSha;
  ASSERT_TRUE(add(r).has_value());
  EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files"), 0);
  r.files[0].is_present = true;
  ASSERT_TRUE(add(r).has_value());
  EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files"), 1);
}

TEST_F(AssetRegistrationByDigest, AQueuedOccurrenceIsRevivedOnlyBeforeTheCollectorMovedIt) {
  struct Case {
    const char* state;
    const char* quarantine;
    bool revived;
  };
  // Revival needs both conditions, state pending and no quarantine path. The second case is still
  // pending but already names a quarantine place, so it is refused like moving and retry.
  const Case cases[] = {{"pending", nullptr, true}, {"pending", "q/x", false}, {"moving", nullptr, false},
                        {"retry", nullptr, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.quarantine ? " quarantined" : ""));
    // A path per case gives each its own occurrence and key, though all share one asset through
    // kSha. Refused cases leave their queue rows behind, so the count below must filter by key.
    std::string path = "assets/q" + std::to_string(n++) + "/x.png";
    auto pk = add(reg_at({path}));
    ASSERT_TRUE(pk.has_value());
    std::string key = std::to_string((*pk)[0]);
    fx.exec("INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, state, "
            "quarantine_path, eligible_at_ms, created_at_ms, updated_at_ms) VALUES (" + key + ", '" + path + "', '" +
            kSha + "', 10, '" + c.state + "', " + (c.quarantine ? "'" + std::string(c.quarantine) + "'" : "NULL") +
            ", 1, 1, 1)");
    auto again = add(reg_at({path}));
    EXPECT_EQ(again.has_value(), c.revived);
    if (!again) {
      EXPECT_EQ(again.error().display(),
                "数据格式错误：资源路径正在 GC 隔离或重试，拒绝复用以避免误删：asset_file_pk=" + key);
    }
    // Revival removes the queue row, so the file is no longer listed for collection; a refusal
    // leaves the row in place.
    EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + key), c.revived ? 0 : 1);
  }
}

}  // namespace
}  // namespace tessmark::storage
