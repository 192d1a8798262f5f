// Asset snapshots: content-addressed layout, reuse of identical content, refusals of bad
// input, and sources that change, grow or vanish while they are copied.
#include <dirent.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "testing/asset_store_fixture.h"

namespace tessmark::storage {
namespace {

using testing::exists;
using testing::StepHookGuard;
using testing::StoreFixture;
using testing::write_file;

// Runs asset_snapshot_create and asset_snapshot_release against a store fixture built anew for
// each test, and checks both the SQLite rows and the files under the data directory. A test writes
// a source file, snapshots it and works out the expected location on its own from shard,
// sha256_hex and the extension. Step hooks alter the source or the target at a chosen point inside
// the call, so most races here do not depend on timing. Refusals are matched by their error text,
// usually followed by a check that no rows were registered. Since shard reads the clock on each
// call, a test's expected path and its snapshot must fall in the same local month.
std::string shard(const std::string& ns) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Local time, not UTC, picks the month, so around a month's end the folder can differ from the
  // UTC one by some hours.
  localtime_r(&now, &local);
  // A four-digit year gives text such as 2024/05, 7 characters plus the terminator, which fits in
  // 16.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m", &local);
  return "assets/" + ns + "/" + buf;
}

// Names come back in whatever order readdir yields them. A directory that cannot be opened gives
// an empty list, so an emptiness check also passes when the directory was never created.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class AssetSnapshot : public ::testing::Test {
 protected:
  StoreFixture fx;
  // Writes the bytes under src/ in the temporary directory and returns the full path. Using a name
  // again puts fresh content at the same path.
  std::string source(const std::string& name, const std::string& bytes) {
    std::string path = fx.tmp() + "/src/" + name;
    write_file(path, bytes);
    return path;
  }
  // Looks at rows only, not at files, and fits only tests in which no earlier snapshot succeeded.
  // EXPECT rather than ASSERT lets both counts be reported.
  void expect_nothing_registered() {
    EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 0);
    EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 0);
  }
};

TEST_F(AssetSnapshot, StoresUnderDigestAndReusesSameContent) {
  std::string bytes = "png bytes";
  std::string digest = sha256_hex(bytes);
  // The source ends in .PNG while the managed name below ends in .png: the extension is
  // lower-cased, and the media type still comes out as image/png.
  auto first = asset_snapshot_create(fx.state(), source("Shot.PNG", bytes), "ocr_image", "primary", "ocr");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The database keeps this path relative to the data directory; the returned file_path is the
  // same path with the data directory in front.
  std::string managed = shard("ocr") + "/" + digest + ".png";
  EXPECT_EQ(first->file_path, fx.data_dir() + "/" + managed);
  EXPECT_EQ(testing::read_file_text(first->file_path), bytes);
  EXPECT_EQ(fx.query_text("SELECT managed_path FROM asset_files"), managed);
  EXPECT_EQ(fx.query_text("SELECT media_type FROM assets"), "image/png");
  EXPECT_EQ(fx.query_text("SELECT content_sha256 FROM assets"), digest);
  EXPECT_EQ(fx.query_text("SELECT role FROM asset_files"), "primary");

  // Same bytes under another source name: the digest decides, so the first row is returned again
  // and neither a row nor a file is added.
  auto second = asset_snapshot_create(fx.state(), source("again.png", bytes), "ocr_image", "primary", "ocr");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->asset_file_pk, first->asset_file_pk);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 1);
  EXPECT_EQ(list_dir(fx.data_dir() + "/" + shard("ocr")).size(), 1u) << "no temporary file is left behind";

  // A new namespace means a new managed path, hence a second asset_files row. The assets row is
  // shared through the digest even though the kind differs, which gives 1 asset and 2 files.
  auto other_ns = asset_snapshot_create(fx.state(), source("again.png", bytes), "paste_image", "primary", "paste");
  ASSERT_TRUE(other_ns.has_value());
  EXPECT_NE(other_ns->asset_file_pk, first->asset_file_pk);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 2);

  // The stored copy is trusted by resolution without hashing: it carries the source's time.
  auto resolved = asset_file_resolve_verified(fx.state(), first->asset_file_pk);
  ASSERT_TRUE(resolved.has_value());
  // The result has two layers: success of the call, and inside it a path that may be absent. An
  // absent path becomes the empty string here and fails the comparison.
  EXPECT_EQ(resolved->value_or(""), first->file_path);
}

TEST_F(AssetSnapshot, ExtensionRules) {
  struct Case {
    const char* name;
    const char* suffix;
  };
  // Only the part after the last dot counts, so notes.tar.gz keeps .gz. The tilde in a.jpg~ drops
  // the whole extension instead of trimming it to .jpg. The limit is 16 characters after the dot:
  // a to p is 16 and stays, a to q is 17 and is dropped.
  const Case cases[] = {{"IMG.JPG", ".jpg"}, {"notes.tar.gz", ".gz"}, {"a.jpg~", ""},
                        {"noext", ""},       {"x.abcdefghijklmnopq", ""}, {"y.abcdefghijklmnop", ".abcdefghijklmnop"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own digest. With equal bytes, noext would find the
    // bare-digest file left by a.jpg~ and pass without being tested.
    std::string bytes = "content " + std::to_string(n++);
    auto snap = asset_snapshot_create(fx.state(), source(c.name, bytes), "k", "primary", "ocr");
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    EXPECT_EQ(testing::exists(fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(bytes) + c.suffix), true);
  }
  // A source of zero bytes is valid: it is registered with byte_size 0 under the digest of no
  // bytes, and its type still follows from the .txt name.
  auto empty = asset_snapshot_create(fx.state(), source("empty.txt", ""), "k", "primary", "ocr");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(fx.query_int("SELECT byte_size FROM asset_files WHERE asset_file_pk = " +
                         std::to_string(empty->asset_file_pk)),
            0);
  // The loop above has already added assets rows, so this one is picked out by its digest.
  EXPECT_EQ(fx.query_text("SELECT media_type FROM assets WHERE content_sha256 = '" + sha256_hex("") + "'"),
            "text/plain");
}

TEST_F(AssetSnapshot, RefusesBadArguments) {
  // One valid source serves the argument cases, so their refusals can only come from the kind, the
  // role or the namespace.
  std::string src = source("a.png", "x");
  struct Case {
    const char* kind;
    const char* role;
    const char* ns;
    std::string error;
  };
  // Blank values count as empty, as the three-space namespace and the two-space role show. Both
  // slash and backslash are refused as separators, although a backslash is an ordinary file name
  // character on POSIX.
  const Case cases[] = {
      {"k", "r", "   ", "数据格式错误：资源快照 namespace 不能为空"},
      {"k", "r", "ocr/x", "数据格式错误：资源快照 namespace 不是安全的单层目录名：ocr/x"},
      {"k", "r", "ocr\\x", "数据格式错误：资源快照 namespace 不是安全的单层目录名：ocr\\x"},
      {"", "r", "ocr", "数据格式错误：资源快照 kind/role 不能为空"},
      {"k", "  ", "ocr", "数据格式错误：资源快照 kind/role 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    auto r = asset_snapshot_create(fx.state(), src, c.kind, c.role, c.ns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Two dots contain no separator and get a different error from the cases above: the refusal
  // comes from the check on the composed directory, not from the one on the namespace.
  auto dotdot = asset_snapshot_create(fx.state(), src, "k", "r", "..");
  ASSERT_FALSE(dotdot.has_value());
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the message holds the date folders and is left open.
  EXPECT_EQ(dotdot.error().message.rfind("资源快照 managed_directory 不是安全相对路径：assets/../", 0), 0u);

  std::string dir = fx.tmp() + "/src/folder";
  std::filesystem::create_directories(dir);
  auto as_dir = asset_snapshot_create(fx.state(), dir, "k", "r", "ocr");
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error().display(), "数据格式错误：资源快照源路径不是文件：" + dir);

  // A missing source already fails while its path is resolved. The test compares the operation and
  // leaves the system's own error text out of it.
  auto missing = asset_snapshot_create(fx.state(), fx.tmp() + "/src/none.png", "k", "r", "ocr");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().operation, "解析资源快照源文件");
  // Placed last, so it covers each refusal above, the directory and the missing file included.
  expect_nothing_registered();
}

// A source that changes while the snapshot reads it is refused, and nothing is left behind.
TEST_F(AssetSnapshot, SourceChangingDuringSnapshotIsRefused) {
  const std::string big(3 * 1048576, 'a');
  struct Case {
    const char* name;
    // The point inside the snapshot call at which change runs; change receives the source path.
    AssetStep step;
    std::function<void(const std::string&)> change;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"grows while hashed", AssetStep::kSnapshotHashChunk,
       [](const std::string& p) {
         // The unnamed stream is closed at the end of this statement, so the extra bytes are in
         // the file before the snapshot goes on.
         std::ofstream(p, std::ios::app) << "more";
       },
       "数据格式错误：读取期间资源快照源文件发生变化："},
      {"replaced between passes", AssetStep::kSnapshotAfterHash,
       [&](const std::string& p) {
         // The replacement has the same 3145728 bytes except for the one at index 5, so comparing
         // sizes alone would not reveal it.
         std::string other = big;
         other[5] = 'b';
         write_file(p, other);
       },
       "数据格式错误：资源快照源文件在身份检查与复制之间发生变化："},
      {"grows between passes", AssetStep::kSnapshotAfterHash,
       [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       "数据格式错误：资源快照源文件在身份检查与复制之间发生变化："},
      {"vanishes between passes", AssetStep::kSnapshotAfterHash, [](const std::string& p) { ::unlink(p.c_str()); },
       "重新打开资源快照源文件失败（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the previous case changed the file.
    std::string src = source("big.png", big);
    // Keeps the change to one time per call, even if the chosen step is reported repeatedly, as a
    // per-chunk step can be.
    bool fired = false;
    // Declared after the locals its lambda refers to, so it is destroyed before them at the end of
    // each round.
    StepHookGuard hook([&](AssetStep step) {
      if (step == c.step && !fired) {
        fired = true;
        c.change(src);
      }
    });
    auto r = asset_snapshot_create(fx.state(), src, "k", "primary", "ocr");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display().rfind(c.expected_prefix, 0), 0u) << r.error().display();
    // The expected prefixes stop before the path, so its presence in the message is checked
    // separately.
    EXPECT_NE(r.error().display().find(src), std::string::npos);
    expect_nothing_registered();
    EXPECT_TRUE(list_dir(fx.data_dir() + "/" + shard("ocr")).empty()) << "no temporary or target file stays";
  }
}

TEST_F(AssetSnapshot, CorruptedFileUnderContentNameIsLeftAndRefused) {
  std::string bytes = "real content";
  std::string target = fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(bytes) + ".png";
  // The planted text has 12 bytes, exactly as many as the real content, so only hashing can tell
  // them apart.
  write_file(target, "tampered!!!!");
  auto r = asset_snapshot_create(fx.state(), source("a.png", bytes), "k", "primary", "ocr");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "数据完整性检查失败：内容寻址资源快照与其文件名身份不符：" + target);
  // A refusal must neither repair nor delete the file it found; the planted bytes stay as they
  // were.
  EXPECT_EQ(testing::read_file_text(target), "tampered!!!!");
  expect_nothing_registered();

  // A link planted under the content name is not trusted either.
  std::string other = "linked content";
  std::string outside = fx.tmp() + "/outside.png";
  // The file behind the link holds the right bytes. A check that merely followed the link and
  // hashed would accept it, so the refusal has to come from the entry being a link.
  write_file(outside, other);
  std::string link_target = fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(other) + ".png";
  // symlink creates no parent folders; the shard folder exists because the planted file was
  // written there above.
  ASSERT_EQ(::symlink(outside.c_str(), link_target.c_str()), 0);
  auto linked = asset_snapshot_create(fx.state(), source("b.png", other), "k", "primary", "ocr");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().display(), "数据完整性检查失败：内容寻址资源快照与其文件名身份不符：" + link_target);
}

TEST_F(AssetSnapshot, ShardEscapingThroughLinkIsRefused) {
  std::string outside = fx.tmp() + "/elsewhere";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(fx.data_dir() + "/assets");
  // Only assets is created beforehand, so ocr itself can be the link. Year and month folders made
  // below it would end up outside the data directory.
  ASSERT_EQ(::symlink(outside.c_str(), (fx.data_dir() + "/assets/ocr").c_str()), 0);
  auto r = asset_snapshot_create(fx.state(), source("a.png", "x"), "k", "primary", "ocr");
  ASSERT_FALSE(r.has_value());
  // The message must name the resolved place outside, not the link's path inside the data
  // directory. What follows that place is not compared.
  EXPECT_EQ(r.error().display().rfind("数据格式错误：资源快照 managed_directory 通过重解析点逃逸数据目录：" + outside, 0),
            0u)
      << r.error().display();
  expect_nothing_registered();
}

TEST_F(AssetSnapshot, RefusedRegistrationRemovesTheNewFileOnly) {
  // The trigger makes SQLite fail the insert into asset_files with the text searched for below.
  // The zero counts afterwards show that no assets row from the same attempt survives either.
  fx.exec("CREATE TRIGGER refuse_files BEFORE INSERT ON asset_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::string bytes = "will be refused";
  auto r = asset_snapshot_create(fx.state(), source("a.png", bytes), "k", "primary", "ocr");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("refused"), std::string::npos);
  EXPECT_FALSE(exists(fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(bytes) + ".png"));
  expect_nothing_registered();

  // A file that was already in place (created = false) stays.
  std::string present = fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(bytes) + ".png";
  // The trigger is still active, so the call fails as before; the difference is that the file was
  // there first, and the clean-up must leave it alone.
  write_file(present, bytes);
  auto again = asset_snapshot_create(fx.state(), source("a.png", bytes), "k", "primary", "ocr");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(exists(present));
}

// Publishing never replaces: a file that appears under the target name between the check
// and the move is verified and reused when it is the same content, refused otherwise.
TEST_F(AssetSnapshot, PublishNeverReplacesAFileThatAppearedMeanwhile) {
  for (bool same_content : {true, false}) {
    SCOPED_TRACE(same_content ? "same content" : "other content");
    // Different bytes in each round give different digests, so the second round does not meet the
    // file or rows of the first.
    std::string bytes = same_content ? "raced content" : "raced other";
    std::string target = fx.data_dir() + "/" + shard("ocr") + "/" + sha256_hex(bytes) + ".png";
    // The hook runs once the copy is done but before it takes its final name. The intruder text
    // has 11 bytes, as many as the content it displaces, so its size gives nothing away.
    StepHookGuard hook([&](AssetStep step) {
      if (step == AssetStep::kSnapshotAfterCopy) write_file(target, same_content ? bytes : "intruder!!!");
    });
    auto r = asset_snapshot_create(fx.state(), source("a.png", bytes), "k", "primary", "ocr");
    if (same_content) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->file_path, target);
      EXPECT_EQ(testing::read_file_text(target), bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "数据完整性检查失败：内容寻址资源快照与其文件名身份不符：" + target);
      EXPECT_EQ(testing::read_file_text(target), "intruder!!!");
    }
    // Names are searched rather than counted, because the folder rightly keeps the first round's
    // file during the second.
    for (const auto& name : list_dir(fx.data_dir() + "/" + shard("ocr")))
      EXPECT_EQ(name.find(".snapshot-"), std::string::npos) << "temporary file left: " << name;
  }
}

TEST_F(AssetSnapshot, ConcurrentSnapshotsOfSameContentConverge) {
  std::string src = source("same.png", std::string(3 * 1048576, 'z'));
  // Sized before the threads start, so the elements never move. The qualified name is needed
  // because the fixture class is also called AssetSnapshot and would be found first.
  std::vector<StorageResult<storage::AssetSnapshot>> results(4);
  std::vector<std::thread> threads;
  // The loop variable is a reference to an element, so each thread writes to its own slot even
  // after the iteration ends. A copy here would leave the lambda with a dangling reference.
  for (auto& r : results)
    threads.emplace_back([&] { r = asset_snapshot_create(fx.state(), src, "k", "primary", "ocr"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Whichever thread registers the file first, the others must end up with its row instead of an
    // error or a duplicate.
    EXPECT_EQ(r->asset_file_pk, results[0]->asset_file_pk);
  }
  EXPECT_EQ(list_dir(fx.data_dir() + "/" + shard("ocr")).size(), 1u);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 1);
}

TEST_F(AssetSnapshot, ReleaseQueuesOnlyUnreferencedFiles) {
  auto snap = asset_snapshot_create(fx.state(), source("a.pdf", "pdf"), "pdf_source", "source", "pdf_source");
  ASSERT_TRUE(snap.has_value());
  auto referenced = asset_snapshot_create(fx.state(), source("b.png", "img"), "ocr_image", "primary", "ocr");
  ASSERT_TRUE(referenced.has_value());
  // The last two arguments add the image_asset_file_pk column and its value to the new record;
  // this reference is what keeps the file out of the queue.
  fx.add_ocr("r1", 1000, ", image_asset_file_pk", ", " + std::to_string(referenced->asset_file_pk));

  std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Release returns an optional message, and an empty one means no complaint. A file still in use
  // is no error either: it is kept without a word and not queued.
  EXPECT_FALSE(asset_snapshot_release(fx.state(), referenced->asset_file_pk).has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_FALSE(asset_snapshot_release(fx.state(), snap->asset_file_pk).has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " +
                         std::to_string(snap->asset_file_pk)),
            1);
  // Only one row is queued at this point, so the query needs no filter. The start time was read
  // before the release, which makes it a lower bound.
  EXPECT_GE(fx.query_int("SELECT eligible_at_ms FROM asset_gc_queue"), before);

  auto unknown = asset_snapshot_release(fx.state(), 9999);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, "未找到资源文件：9999");
}

}  // namespace
}  // namespace tessmark::storage
