// Files through the hub in-process: the spool's upload rules, the hub's file requests, and
// a member sending to another with a break, a pause and a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/files/temp_root.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/file_facts.h"
#include "storage/storage.h"
#include "support/hash.h"

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;
constexpr const char* kHost = "00000000000000000000000000000001";

std::string digest_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return to_hex(h.finish());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tm-files-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::shared_ptr<LanSendSpool> spool_in(const fs::path& dir) {
  fs::create_directories(dir);
  auto spool = std::make_shared<LanSendSpool>();
  spool->spool_dir = [dir]() -> LanResult<std::string> { return dir.string(); };
  return spool;
}

std::string code(const auto& r) { return r ? std::string("ok") : r.error().text(); }


// What is tried again, and what is not told to the other side, follows the failure's code read
// from its text, with or without a detail; a longer code that starts alike is another code, and
// a code padded with blanks is none.
TEST(LanFailureCode, TheCodeOfAFailuresTextDecidesWhatIsTriedAgain) {
  struct Case {
    const char* text;
    LanFailure code;
    bool broke, transient, withdrawal, transport;
  };
  const Case cases[] = {
      {"SYNC_IO_FAILED", LanFailure::kIoFailed, true, true, false, true},
      {"SYNC_IO_FAILED: Broken pipe", LanFailure::kIoFailed, true, true, false, true},
      {"SYNC_CONNECTION_CLOSED", LanFailure::kConnectionClosed, true, true, false, true},
      {"SYNC_TRUNCATED_FRAME", LanFailure::kTruncatedFrame, true, true, false, true},
      {"SYNC_TIMEOUT", LanFailure::kTimeout, false, true, false, true},
      {" SYNC_TIMEOUT : slow", LanFailure::kNoCode, false, false, false, false},
      {"SYNC_PEER_UNREACHABLE: Connection refused", LanFailure::kPeerUnreachable, false, true, false, true},
      {"SYNC_NETWORK_ERROR", LanFailure::kNetworkError, false, false, false, true},
      {"SYNC_CONNECT_FAILED", LanFailure::kConnectFailed, false, false, false, true},
      {"SYNC_FILE_NOT_READY", LanFailure::kFileNotReady, false, false, false, false},
      {"SYNC_TRANSFER_CANCELLED", LanFailure::kTransferCancelled, false, false, true, false},
      {"SYNC_STOPPED", LanFailure::kStopped, false, false, true, false},
      {"SYNC_NOT_RUNNING", LanFailure::kNotRunning, false, false, false, false},
      {"SYNC_SESSION_LIMIT", LanFailure::kSessionLimit, false, false, false, false},
      {"SYNC_SESSION_EXPIRED", LanFailure::kSessionExpired, false, false, false, false},
      {"SYNC_STORAGE_FULL: SQLite 错误：database or disk is full", LanFailure::kStorageFull, false, false, false, false},
      {"SYNC_INVALID_DATA: bad key", LanFailure::kInvalidData, false, false, false, false},
      {"SYNC_UNKNOWN_ERROR", LanFailure::kUnknownError, false, false, false, false},
      {"SYNC_IO_FAILED_LATER", LanFailure::kForeign, false, false, false, false},
      {"SYNC_FILE_SPOOL_FULL", LanFailure::kFileSpoolFull, false, false, false, false},
      // A text that leads with no code: a store's sentence, nothing, a code in the detail only.
      {"SQLite 错误：database or disk is full", LanFailure::kNoCode, false, false, false, false},
      {"", LanFailure::kNoCode, false, false, false, false},
      {"failed: SYNC_TIMEOUT", LanFailure::kNoCode, false, false, false, false},
  };
  for (const Case& c : cases) {
    const LanFailure code = LanError::parse(c.text).code;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(lan_failure_broke_connection(code), c.broke) << c.text;
    EXPECT_EQ(lan_failure_is_transient(code), c.transient) << c.text;
    EXPECT_EQ(lan_failure_is_withdrawal(code), c.withdrawal) << c.text;
    EXPECT_EQ(lan_failure_is_transport(code), c.transport) << c.text;
  }
}

// A store failure keeps its sentence; a full disk leads with the code the round acts on.
TEST(LanFailureCode, AFullStoreLeadsWithItsCode) {
  storage::StorageError full = storage::StorageError::sqlite("database or disk is full");
  full.sqlite_code = 13;  // SQLITE_FULL
  EXPECT_EQ(lan_store_failure(full).text(), "SYNC_STORAGE_FULL: " + full.display());
  EXPECT_EQ(lan_store_failure(full).code, LanFailure::kStorageFull);
  const auto no_room = storage::StorageError::io("写入", "/a", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(lan_store_failure(no_room).code, LanFailure::kStorageFull);
  // The same words without the kind are no full disk.
  const auto said = storage::StorageError::invalid_data("database or disk is full");
  EXPECT_EQ(lan_store_failure(said).text(), said.display());
  EXPECT_NE(lan_store_failure(said).code, LanFailure::kStorageFull);
}

// A failure text read at the boundary keeps its code and detail and gives back the same bytes.
TEST(LanFailureCode, AReadTextGivesBackTheSameBytes) {
  struct Case {
    const char* text;
    LanFailure code;
    const char* detail;
  };
  const Case cases[] = {
      {"SYNC_TIMEOUT", LanFailure::kTimeout, ""},
      {"SYNC_IO_FAILED: Broken pipe", LanFailure::kIoFailed, "Broken pipe"},
      {"SYNC_PAIR_HOST_REQUIRED: SYNC_TIMEOUT: late", LanFailure::kPairHostRequired, "SYNC_TIMEOUT: late"},
      {"SYNC_FROM_A_NEWER_PEER", LanFailure::kForeign, ""},
      {"SYNC_FROM_A_NEWER_PEER: why", LanFailure::kForeign, "why"},
      // Not "CODE" or "CODE: detail": kept whole as a description.
      {"repeated kind", LanFailure::kNoCode, "repeated kind"},
      {"", LanFailure::kNoCode, ""},
      {"SYNC_TIMEOUT:late", LanFailure::kNoCode, "SYNC_TIMEOUT:late"},
      {"SYNC_TIMEOUT: ", LanFailure::kNoCode, "SYNC_TIMEOUT: "},
      {" SYNC_TIMEOUT", LanFailure::kNoCode, " SYNC_TIMEOUT"},
  };
  for (const Case& c : cases) {
    const LanError e = LanError::parse(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.detail, c.detail) << c.text;
    EXPECT_EQ(e.text(), c.text);
  }
  EXPECT_EQ(LanError(LanFailure::kSessionLimit).text(), "SYNC_SESSION_LIMIT");
  EXPECT_EQ(LanError(LanFailure::kStorageFull, "no room").text(), "SYNC_STORAGE_FULL: no room");
  EXPECT_EQ(LanError::described("missing kind").text(), "missing kind");
}

// Every code the table names reads back as itself, and no two share a text.
TEST(LanFailureCode, EveryCodeHasItsOwnText) {
  std::set<std::string> seen;
  for (auto i = static_cast<int>(LanFailure::kForeign) + 1; i <= static_cast<int>(LanFailure::kWorkerFailed); ++i) {
    const auto code = static_cast<LanFailure>(i);
    const std::string text(lan_failure_text(code));
    EXPECT_TRUE(lan_text_is_failure_code(text)) << i;
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_EQ(lan_failure_from_text(text), code) << text;
  }
  EXPECT_EQ(lan_failure_text(LanFailure::kNoCode), "");
  EXPECT_EQ(lan_failure_text(LanFailure::kForeign), "");
}

TEST(LanFailureCode, OnlyTheFormOfACodePassesAsOne) {
  for (const char* text : {"SYNC_TIMEOUT", "SYNC_A", "SYNC_"}) EXPECT_TRUE(lan_text_is_failure_code(text)) << text;
  for (const char* text : {"", "SYNC", "sync_timeout", "SYNC_TIME OUT", "SYNC_TIMEOUT: detail", "XSYNC_A", "SYNC_2"})
    EXPECT_FALSE(lan_text_is_failure_code(text)) << text;
}

TEST(UploadRegistry, ChunksLandInOrderCompleteOnceAndLiveWhileReferenced) {
  TempDir tmp;
  auto spool = spool_in(tmp.path);
  const std::string content = random_text(kSpoolChunkBytes + 1000, 1);
  const SyncFile file{"a.bin", content.size(), digest_of(content)};
  const std::string_view first(content.data(), kSpoolChunkBytes);
  const std::string_view rest(content.data() + kSpoolChunkBytes, 1000);

  EXPECT_EQ(lan_upload_begin(*spool, "o1", file).value(), 0u);
  EXPECT_EQ(lan_upload_begin(*spool, "o1", file).value(), 0u) << "a repeated begin resumes";
  SyncFile renamed = file;
  renamed.name = "b.bin";
  EXPECT_EQ(code(lan_upload_begin(*spool, "o1", renamed)), "SYNC_FILE_CHANGED");
  const std::string too_big(kSpoolChunkBytes + 1, 'x');
  EXPECT_EQ(code(lan_upload_write(*spool, "o1", file.sha256, 0, bytes_of(too_big))), "SYNC_FILE_INVALID");
  EXPECT_EQ(code(lan_upload_write(*spool, "o1", file.sha256, 5, bytes_of(first))), "SYNC_FILE_INVALID_OFFSET");
  EXPECT_EQ(code(lan_upload_write(*spool, "o2", file.sha256, 0, bytes_of(first))), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(code(lan_upload_open_unfinished(*spool, "o2", file.sha256)), "SYNC_FILE_NOT_READY");
  EXPECT_EQ(lan_upload_write(*spool, "o1", file.sha256, 0, bytes_of(first)).value(), kSpoolChunkBytes);
  // The unfinished file's handle stays the file once it completes under its digest.
  auto unfinished = lan_upload_open_unfinished(*spool, "o1", file.sha256);
  ASSERT_TRUE(unfinished);
  // The partial is its owner's alone from its first byte, as the finished file is.
  ASSERT_EQ(names_in(tmp.path).size(), 1u);
  EXPECT_EQ(fs::status(tmp.path / names_in(tmp.path)[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(code(lan_upload_write(*spool, "o1", file.sha256, kSpoolChunkBytes, bytes_of(too_big.substr(0, 1001)))),
            "SYNC_FILE_INVALID_OFFSET")
      << "a chunk past the announced size";
  EXPECT_EQ(code(lan_upload_write(*spool, "o1", file.sha256, UINT64_MAX, bytes_of(rest))), "SYNC_FILE_INVALID_OFFSET");
  EXPECT_EQ(lan_upload_write(*spool, "o1", file.sha256, kSpoolChunkBytes, bytes_of(rest)).value(), file.size);
  EXPECT_EQ(lan_upload_write(*spool, "o1", file.sha256, kSpoolChunkBytes, bytes_of(rest)).value(), file.size)
      << "the last chunk again after completion";
  ASSERT_EQ(names_in(tmp.path), std::vector<std::string>{file.sha256});
  std::ifstream in(tmp.path / file.sha256, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  std::string through(content.size(), '\0');
  EXPECT_EQ(platform::read_at(unfinished->get(), 0, through).value_or(0), content.size());
  EXPECT_EQ(through, content);
  EXPECT_EQ(code(lan_upload_open_unfinished(*spool, "o1", file.sha256)), "SYNC_FILE_NOT_READY") << "complete";

  // Another owner of the same content sends nothing and shares the one copy.
  EXPECT_EQ(lan_upload_begin(*spool, "o2", file).value(), file.size);
  SyncFile other_size = file;
  other_size.size += 1;
  EXPECT_EQ(code(lan_upload_begin(*spool, "o3", other_size)), "SYNC_FILE_CHANGED");
  EXPECT_EQ(spool->reserved_bytes, file.size);
  ASSERT_TRUE(lan_upload_release(*spool, "o1", file));
  EXPECT_TRUE(fs::exists(tmp.path / file.sha256));
  ASSERT_TRUE(lan_upload_release(*spool, "o2", file));
  EXPECT_TRUE(names_in(tmp.path).empty());
  EXPECT_EQ(spool->reserved_bytes, 0u);
  EXPECT_TRUE(spool->files.empty());
}

TEST(UploadRegistry, FailedAndCancelledUploadsLeaveNothing) {
  TempDir tmp;
  auto spool = spool_in(tmp.path);
  // An empty file completes at begin; a wrong digest for it is refused and nothing stays.
  EXPECT_EQ(code(lan_upload_begin(*spool, "o", SyncFile{"e", 0, std::string(64, 'a')})), "SYNC_FILE_HASH_MISMATCH");
  EXPECT_TRUE(names_in(tmp.path).empty());
  EXPECT_EQ(lan_upload_begin(*spool, "o", SyncFile{"e", 0, digest_of("")}).value(), 0u);
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{digest_of("")});
  ASSERT_TRUE(lan_upload_release(*spool, "o", SyncFile{"e", 0, digest_of("")}));

  // The whole content arrives but is not what was announced.
  const std::string content = "announced";
  const SyncFile lie{"l", content.size(), digest_of("something else")};
  ASSERT_TRUE(lan_upload_begin(*spool, "o", lie));
  EXPECT_EQ(code(lan_upload_write(*spool, "o", lie.sha256, 0, bytes_of("something"))), "SYNC_FILE_HASH_MISMATCH");
  EXPECT_EQ(code(lan_upload_write(*spool, "o", lie.sha256, 0, bytes_of("something"))), "SYNC_FILE_NOT_READY")
      << "the sender has to begin again";

  // A cancel in the middle.
  const SyncFile file{"c", 10, digest_of("0123456789")};
  ASSERT_TRUE(lan_upload_begin(*spool, "o", file));
  ASSERT_TRUE(lan_upload_write(*spool, "o", file.sha256, 0, bytes_of("01234")));
  lan_upload_cancel(*spool, "o", file.sha256);
  lan_upload_cancel(*spool, "o", file.sha256);
  EXPECT_EQ(code(lan_upload_write(*spool, "o", file.sha256, 5, bytes_of("56789"))), "SYNC_FILE_NOT_READY");
  EXPECT_TRUE(names_in(tmp.path).empty());
  EXPECT_EQ(spool->reserved_bytes, 0u);

  // Quotas come before any byte: a file the disk cannot hold is refused at begin.
  const SyncFile huge{"h", 8'000'000'000ull, std::string(64, 'b')};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(lan_upload_begin(*spool, "q" + std::to_string(i), huge)) << i;
  EXPECT_EQ(code(lan_upload_begin(*spool, "q3", huge)), "SYNC_FILE_SPOOL_FULL") << "16 GiB promised";
  spool->stopped = true;
  EXPECT_EQ(code(lan_upload_begin(*spool, "x", file)), "SYNC_STOPPED");
}

TEST(UploadRegistry, ChunksWrittenSideBySideAreCountedInFileOrder) {
  TempDir tmp;
  auto spool = spool_in(tmp.path);
  const std::size_t chunks = 7;
  const std::string content = random_text((chunks - 1) * kSpoolChunkBytes + 77, 5);
  const SyncFile file{"side.bin", content.size(), digest_of(content)};
  const auto piece = [&](std::size_t i) {
    return std::string_view(content).substr(i * kSpoolChunkBytes, kSpoolChunkBytes);
  };
  // Either way its pages are loaded, the file filed is the content, no longer or shorter.
  for (const LanUploadPages pages : {LanUploadPages::kAtWrite, LanUploadPages::kWhileWaiting}) {
    SCOPED_TRACE(static_cast<int>(pages));
    ASSERT_EQ(lan_upload_begin(*spool, "o", file, pages).value(), 0u);
    // Started last chunk first: each lands at once and answers the bytes held after it.
    std::vector<LanResult<std::uint64_t>> answers(chunks, std::uint64_t{0});
    std::vector<std::thread> writers;
    for (std::size_t i = chunks; i-- > 0;)
      writers.emplace_back([&, i] { answers[i] = lan_upload_write(*spool, "o", file.sha256, i * kSpoolChunkBytes, bytes_of(piece(i))); });
    for (std::thread& t : writers) t.join();
    for (std::size_t i = 0; i < chunks; ++i)
      EXPECT_EQ(answers[i].value_or(0), std::min<std::uint64_t>(file.size, (i + 1) * kSpoolChunkBytes)) << i;
    ASSERT_EQ(names_in(tmp.path), std::vector<std::string>{file.sha256});
    std::ifstream in(tmp.path / file.sha256, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    ASSERT_TRUE(lan_upload_release(*spool, "o", file));
    EXPECT_TRUE(names_in(tmp.path).empty());
  }

  // A chunk waiting for its turn holds its offset against a second copy of it, and stops
  // waiting when its caller gives up; the offset is free again after.
  ASSERT_EQ(lan_upload_begin(*spool, "p", file).value(), 0u);
  const std::uint64_t third = 2 * kSpoolChunkBytes;
  std::atomic<bool> give_up{false};
  LanResult<std::uint64_t> waited = std::uint64_t{0};
  std::thread waiting([&] {
    waited = lan_upload_write(*spool, "p", file.sha256, third, bytes_of(piece(2)), [&] { return give_up.load(); });
  });
  const auto placed = [&] {
    std::lock_guard lock(spool->mutex);
    auto held = spool->uploads.find("p:" + file.sha256);
    return held != spool->uploads.end() && held->second.placing.contains(third);
  };
  for (int i = 0; i < 500 && !placed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(placed());
  EXPECT_EQ(code(lan_upload_write(*spool, "p", file.sha256, third, bytes_of(piece(2)))), "SYNC_TRANSFER_BUSY");
  give_up = true;
  waiting.join();
  EXPECT_EQ(code(waited), "SYNC_STOPPED");
  for (std::size_t i = 0; i < chunks; ++i)
    ASSERT_TRUE(lan_upload_write(*spool, "p", file.sha256, i * kSpoolChunkBytes, bytes_of(piece(i)))) << i;
  EXPECT_TRUE(lan_upload_holds(*spool, "p", file.sha256));
  std::ifstream again(tmp.path / file.sha256, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), content);
}

TEST(UploadRegistry, AChunkWaitingBehindOneTheDiskRefusedFailsWithItsCodeAndTheUploadResumes) {
  TempDir tmp;
  auto spool = spool_in(tmp.path);
  const std::string content = random_text(2 * kSpoolChunkBytes + 9, 8);
  const SyncFile file{"refused.bin", content.size(), digest_of(content)};
  const auto piece = [&](std::size_t i) { return std::string_view(content).substr(i * kSpoolChunkBytes, kSpoolChunkBytes); };
  ASSERT_EQ(lan_upload_begin(*spool, "o", file).value(), 0u);
  LanResult<std::uint64_t> waited = std::uint64_t{0};
  std::thread behind([&] { waited = lan_upload_write(*spool, "o", file.sha256, kSpoolChunkBytes, bytes_of(piece(1))); });
  const auto placed = [&] {
    std::lock_guard lock(spool->mutex);
    return spool->uploads.at("o:" + file.sha256).placing.contains(kSpoolChunkBytes);
  };
  for (int i = 0; i < 500 && !placed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(placed());
  // The first chunk cannot go into the file (a file size limit for this process).
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto refused = lan_upload_write(*spool, "o", file.sha256, 0, bytes_of(piece(0)));
  behind.join();
  const auto waited_for = std::chrono::steady_clock::now() - started;
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code(refused), "SYNC_FILE_WRITE_FAILED");
  EXPECT_EQ(code(waited), "SYNC_FILE_WRITE_FAILED") << "the chunk behind does not wait out its turn";
  EXPECT_LT(waited_for, kSpoolWriteTurnWait / 2);
  // Sent again from the offset the hub holds, the upload completes with the right bytes.
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(lan_upload_write(*spool, "o", file.sha256, i * kSpoolChunkBytes, bytes_of(piece(i)))) << i;
  ASSERT_EQ(names_in(tmp.path), std::vector<std::string>{file.sha256});
  std::ifstream in(tmp.path / file.sha256, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST(UploadRegistry, AChunkReadIntoAKeptBufferHoldsThatChunkAlone) {
  TempDir tmp;
  const std::string content = random_text(kSpoolChunkBytes + 100, 9);
  const std::string other = random_text(kSpoolChunkBytes, 10);
  std::ofstream(tmp.path / "f", std::ios::binary) << content;
  auto fd = platform::open_for_reading((tmp.path / "f").string(), true);
  ASSERT_TRUE(fd);
  const auto text = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  struct Case {
    const char* what;
    std::uint64_t size, offset;
    std::string kept;  // what the buffer holds from before
    std::string expected;  // the chunk, or the failure's code
  };
  const Case cases[] = {
      {"first chunk into an empty buffer", content.size(), 0, "", content.substr(0, kSpoolChunkBytes)},
      {"the short last chunk over another transfer's whole chunk", content.size(), kSpoolChunkBytes, other,
       content.substr(kSpoolChunkBytes)},
      {"a whole chunk over a short one", content.size(), 0, "xyz", content.substr(0, kSpoolChunkBytes)},
      {"the end of the file", content.size(), content.size(), other, ""},
      {"past the end", content.size(), content.size() + 1, other, "SYNC_FILE_INVALID_OFFSET"},
      {"a file shorter than its record", content.size() + 5, kSpoolChunkBytes, other, "SYNC_FILE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buffer(c.kept.begin(), c.kept.end());
    auto read = lan_spool_read_chunk_into(fd->get(), c.size, c.offset, buffer);
    if (c.expected.starts_with("SYNC_")) {
      EXPECT_EQ(read ? std::string("read") : read.error().text(), c.expected) << c.what;
      // A short read leaves nothing that could pass for the chunk.
      if (c.expected == "SYNC_FILE_UNAVAILABLE") EXPECT_TRUE(buffer.empty()) << c.what;
    } else {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(buffer.size(), c.expected.size()) << c.what;
      EXPECT_TRUE(text(buffer) == c.expected) << c.what;
    }
    // A chunk read into a buffer of its own, whose bytes are not set first, the same.
    auto fresh = lan_spool_read_chunk(fd->get(), c.size, c.offset);
    if (c.expected.starts_with("SYNC_")) {
      EXPECT_EQ(fresh ? std::string("read") : fresh.error().text(), c.expected) << c.what;
    } else {
      ASSERT_TRUE(fresh) << c.what;
      EXPECT_EQ(fresh->size(), c.expected.size()) << c.what;
      EXPECT_TRUE(std::string(fresh->data(), fresh->data() + fresh->size()) == c.expected) << c.what;
    }
  }
}

TEST(UploadRegistry, PeerErrorCodesCarryNoFreeText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SYNC_FILE_INVALID", "SYNC_FILE_INVALID"}, {"SYNC_", "SYNC_"},
      {"SYNC_A1", "SYNC_LOCAL_DATA_ERROR"},       {"SYNC_io failed", "SYNC_LOCAL_DATA_ERROR"},
      {"SYNC", "SYNC_LOCAL_DATA_ERROR"},          {"disk full", "SYNC_LOCAL_DATA_ERROR"},
      {"SYNC_IO_FAILED: No space", "SYNC_LOCAL_DATA_ERROR"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(lan_peer_error_code(text), expected) << text;
}

TEST(LanTempRoot, IsPrivateMarkedHeldWhileAliveAndRemovedWithItsFiles) {
  TempDir tmp;
  std::string path;
  {
    auto root = LanTempRoot::create(tmp.path.string(), "files");
    ASSERT_TRUE(root) << root.error().text();
    path = (*root)->path();
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("tessmark-lan-v1-files-") && name.size() == 54) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream marker(path + "/.tessmark-lan-owner");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}),
              "TESSMARK-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=" + name + "\n");
    auto second = platform::lock_file_no_wait(path + "/.tessmark-lan-owner");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::kUnsupported) << "a start-up sweep sees the root in use";
    std::ofstream(path + "/upload-x") << "partial";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(code(LanTempRoot::create(tmp.path.string(), "other")), "SYNC_INVALID_DATA");
}

// A hub with a file area and two members, B sending and C receiving, all in-process; the
// members' links can be broken to stand for a dropped connection.
struct Group {
  TempDir tmp;
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
  HubContext context;
  std::string b, c;
  std::shared_ptr<LanSendSpool> b_spool = spool_in(tmp.path / "b");
  std::shared_ptr<LanSendSpool> c_spool = spool_in(tmp.path / "c");
  std::mutex seen_mutex;
  std::vector<std::uint64_t> written, read;
  // The link breaks from the N-th chunk of the file on, whatever order the requests of a
  // transfer go in (several are under way at once); -1: never.
  std::atomic<int> writes_left{-1}, reads_left{-1};
  // How a broken write fails, and how many writes fail before the link holds again (-1: all).
  LanError write_error = LanFailure::kTimeout;
  int write_breaks = -1;  // under seen_mutex
  std::atomic<int> begins{0};
  std::atomic<int> paused_replies{0};

  Group() {
    context.hub = hub_state_new(kHost, "Host", 5, default_sync_scope(), [n = now] { return *n; });
    context.hub.spool = spool_in(tmp.path / "hub");
    b = hub_join_member(context.hub, "B").value().peer_id;
    c = hub_join_member(context.hub, "C").value().peer_id;
  }
  LanResult<Response> ask(Request r) {
    const bool scope = request_carries_scope(r);
    const bool members = request_is_membership(r);
    return hub_handle_request(context, std::move(r), scope, members);
  }
  LanFileLink link(const std::string& peer) {
    LanFileLink l;
    l.local_peer_id = peer;
    l.request = [this](const Request& r) -> LanResult<Response> {
      if (const auto* w = std::get_if<FileWrite>(&r)) {
        std::lock_guard lock(seen_mutex);
        if (writes_left.load() >= 0 && w->offset >= writes_left.load() * kSpoolChunkBytes && write_breaks != 0) {
          if (write_breaks > 0) --write_breaks;
          return lan_fail(write_error);
        }
        written.push_back(w->offset);
      }
      if (std::holds_alternative<FileBegin>(r)) ++begins;
      if (const auto* rd = std::get_if<FileRead>(&r)) {
        if (reads_left.load() >= 0 && rd->offset >= reads_left.load() * kSpoolChunkBytes) return lan_fail(LanFailure::kTimeout);
      }
      auto answer = ask(r);
      if (answer && answer->file_reply && answer->file_reply->paused) ++paused_replies;
      if (const auto* rd = std::get_if<FileRead>(&r); rd && answer && answer->file_reply && answer->file_reply->chunk) {
        std::lock_guard lock(seen_mutex);
        read.push_back(rd->offset);
      }
      return answer;
    };
    return l;
  }
  // C's next one-time event with a file, from its cursor.
  std::optional<SyncChange> delivered_to_c() {
    auto pulled = hub_collect_member_changes(context.hub, c, 0);
    if (!pulled) return std::nullopt;
    for (const SyncEvent& e : pulled->events)
      if (e.change.file) return e.change;
    return std::nullopt;
  }
  fs::path write_source(const std::string& content) {
    const fs::path p = tmp.path / "source.bin";
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

bool unique(const std::vector<std::uint64_t>& offsets) {
  return std::set<std::uint64_t>(offsets.begin(), offsets.end()).size() == offsets.size();
}

TEST(HubFiles, AFileResumesAfterBreaksOnBothSidesWithoutAChunkSentTwice) {
  Group g;
  const std::string content = random_text(5 * kSpoolChunkBytes + 123, 7);
  const fs::path source = g.write_source(content);
  LanTransferFlags flags;
  g.writes_left = 2;
  EXPECT_EQ(code(lan_send_file(g.link(g.b), *g.b_spool, source, "job-1", {g.c}, flags)), "SYNC_TIMEOUT");
  EXPECT_FALSE(g.delivered_to_c()) << "nothing is delivered before the file is whole at the hub";
  g.writes_left = -1;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, source, "job-1", {g.c}, flags));
  EXPECT_EQ(g.written.size(), 6u);
  EXPECT_TRUE(unique(g.written)) << "the second run went on from the hub's offset";
  EXPECT_TRUE(names_in(g.tmp.path / "b").empty()) << "the sender lets its staged copy go";

  auto change = g.delivered_to_c();
  ASSERT_TRUE(change && change->file);
  EXPECT_EQ(change->key, g.b + ":transfer-job-1");
  g.reads_left = 3;
  EXPECT_EQ(code(lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file)), "SYNC_TIMEOUT");
  g.reads_left = -1;
  auto path = lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(g.read.size(), 6u);
  EXPECT_TRUE(unique(g.read));
  EXPECT_EQ(sha256_file(*path).value().sha256_hex, digest_of(content));

  auto status = lan_transfer_status(g.link(g.b), "job-1");
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_EQ(status->receipts.size(), 1u);
  EXPECT_TRUE(status->receipts[0].complete);
  EXPECT_EQ(status->receipts[0].bytes, content.size());
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty()) << "the hub gives the file up once every target has it";
}

// A connection that breaks mid-upload is resumed from the hub's offset within the same run, up
// to three times in a row without progress; a time-out or a fourth break ends the run.
TEST(HubFiles, ABrokenUploadResumesFromTheHubsOffsetAtMostThreeTimesInARow) {
  struct Case {
    LanFailure error;
    int breaks;
    bool sent;
    int most_begins;
  };
  for (const Case& k : {Case{LanFailure::kConnectionClosed, 1, true, 2}, Case{LanFailure::kIoFailed, 3, true, 4},
                        Case{LanFailure::kTruncatedFrame, -1, false, 4}, Case{LanFailure::kTimeout, 1, false, 1}}) {
    SCOPED_TRACE(std::string(lan_failure_text(k.error)) + " x" + std::to_string(k.breaks));
    Group g;
    const std::string content = random_text(5 * kSpoolChunkBytes + 99, 11);
    const fs::path source = g.write_source(content);
    LanTransferFlags flags;
    g.write_error = k.error;
    g.write_breaks = k.breaks;
    g.writes_left = 2;
    auto sent = lan_send_file(g.link(g.b), *g.b_spool, source, "job-r", {g.c}, flags);
    EXPECT_EQ(sent.has_value(), k.sent) << (sent ? "" : sent.error().text());
    if (!sent) EXPECT_EQ(sent.error().code, k.error);
    EXPECT_LE(g.begins.load(), k.most_begins);
    // Each resume goes on from the hub's offset: what the hub had taken before the break is
    // never sent again (only chunks that were under way beside the broken one may be).
    std::vector<std::uint64_t> before_break;
    for (std::uint64_t at : g.written)
      if (at < 2 * kSpoolChunkBytes) before_break.push_back(at);
    EXPECT_EQ(before_break.size(), 2u);
    EXPECT_TRUE(unique(before_break));
    if (k.sent) {
      EXPECT_LE(g.written.size(), 6u + 3u * static_cast<unsigned>(k.breaks));
      auto change = g.delivered_to_c();
      ASSERT_TRUE(change && change->file);
      auto path = lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file);
      ASSERT_TRUE(path) << path.error().text();
      EXPECT_EQ(sha256_file(*path).value().sha256_hex, digest_of(content));
    }
  }
}

TEST(HubFiles, APausedTransferHoldsItsReaderAndACancelLeavesNothingAnywhere) {
  Group g;
  const std::string content = random_text(3 * kSpoolChunkBytes, 9);
  const fs::path source = g.write_source(content);
  LanTransferFlags flags;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, source, "job-2", {g.c}, flags));
  auto change = g.delivered_to_c();
  ASSERT_TRUE(change);

  ASSERT_TRUE(lan_control_transfer(g.link(g.b), *g.b_spool, "job-2", true, false, flags));
  auto paused = g.ask(FileRead{g.c, change->key, 0});
  ASSERT_TRUE(paused && paused->file_reply);
  EXPECT_TRUE(paused->file_reply->paused);
  EXPECT_FALSE(paused->file_reply->chunk) << "nothing is read while paused";
  // The receiver waits while paused and goes on after the resume.
  std::atomic<bool> done{false};
  LanResult<std::string> received = lan_fail_described("unset");
  std::thread receiver([&] {
    received = lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g.paused_replies.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(g.paused_replies.load(), 3);
  EXPECT_FALSE(done.load()) << "the receiver waits while the transfer is paused";
  EXPECT_TRUE(g.read.empty());
  ASSERT_TRUE(lan_control_transfer(g.link(g.b), *g.b_spool, "job-2", false, false, flags));
  receiver.join();
  ASSERT_TRUE(received) << received.error().text();

  // Another transfer is cancelled midway: both spools and the hub are empty after.
  const fs::path second = g.tmp.path / "second.bin";
  std::ofstream(second, std::ios::binary) << random_text(4 * kSpoolChunkBytes, 11);
  ASSERT_TRUE(lan_upload_release(*g.c_spool, "receive:" + change->key, *change->file));
  LanTransferFlags flags3;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, second, "job-3", {g.c}, flags3));
  auto third = g.delivered_to_c();
  for (auto pulled = hub_collect_member_changes(g.context.hub, g.c, 0); pulled;) {
    for (const SyncEvent& e : pulled->events)
      if (e.change.key == g.b + ":transfer-job-3") third = e.change;
    break;
  }
  ASSERT_TRUE(third && third->key == g.b + ":transfer-job-3");
  g.reads_left = 2;
  EXPECT_EQ(code(lan_receive_file(g.link(g.c), *g.c_spool, third->key, *third->file)), "SYNC_TIMEOUT");
  EXPECT_FALSE(names_in(g.tmp.path / "c").empty()) << "the partial download is kept for a resume";
  g.reads_left = -1;
  ASSERT_TRUE(lan_control_transfer(g.link(g.b), *g.b_spool, "job-3", false, true, flags3));
  EXPECT_EQ(code(lan_receive_file(g.link(g.c), *g.c_spool, third->key, *third->file)), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(code(lan_control_transfer(g.link(g.b), *g.b_spool, "job-3", true, false, flags3)), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(code(lan_send_file(g.link(g.b), *g.b_spool, second, "job-3", {g.c}, flags3)), "SYNC_TRANSFER_CANCELLED");
  for (const char* side : {"b", "c", "hub"}) EXPECT_TRUE(names_in(g.tmp.path / side).empty()) << side;
  EXPECT_EQ(g.context.hub.spool->reserved_bytes, 0u);
  EXPECT_EQ(g.c_spool->reserved_bytes, 0u);
}

// The hub loses the upload midway (a new host after the old one was killed): the sender
// takes it again from the start and the file arrives whole.
TEST(HubFiles, AnUploadTheHubLostIsSentAgainFromItsStart) {
  Group g;
  const std::string content = random_text(6 * kSpoolChunkBytes + 17, 13);
  const fs::path source = g.write_source(content);
  std::atomic<int> writes{0};
  LanFileLink link = g.link(g.b);
  link.request = [&g, &writes, inner = link.request](const Request& r) {
    if (std::holds_alternative<FileWrite>(r) && ++writes == 3) {
      std::lock_guard lock(g.context.hub_mutex);
      g.context.hub.spool = spool_in(g.tmp.path / "hub2");
    }
    return inner(r);
  };
  LanTransferFlags flags;
  ASSERT_TRUE(lan_send_file(link, *g.b_spool, source, "job-l", {g.c}, flags));
  EXPECT_GE(g.begins.load(), 2);
  auto change = g.delivered_to_c();
  ASSERT_TRUE(change && change->file);
  auto path = lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(sha256_file(*path).value().sha256_hex, digest_of(content));
}

// The receipt the sender sees for C.
std::optional<FileReceipt> receipt_of_c(Group& g, const std::string& request_id) {
  auto status = lan_transfer_status(g.link(g.b), request_id);
  if (!status || status->receipts.size() != 1) return std::nullopt;
  return status->receipts[0];
}

// A name the receiver cannot store (a hub may send anything) is refused, and the hub and so
// the sender hear why instead of waiting for a file that never comes.
TEST(HubFiles, AReceiverRefusingTheNameTellsTheHubAndTheSender) {
  Group g;
  const fs::path source = g.write_source(random_text(kSpoolChunkBytes + 5, 3));
  LanTransferFlags flags;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, source, "job-n", {g.c}, flags));
  auto change = g.delivered_to_c();
  ASSERT_TRUE(change && change->file);
  for (const char* hostile : {"../escape", "a/b", "CON", "COM1.txt", "trailing.", "bad\x01name", ""}) {
    SCOPED_TRACE(hostile);
    SyncFile file = *change->file;
    file.name = hostile;
    EXPECT_EQ(code(lan_receive_file(g.link(g.c), *g.c_spool, change->key, file)), "SYNC_FILE_INVALID");
    auto receipt = receipt_of_c(g, "job-n");
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(receipt->complete);
    EXPECT_EQ(receipt->error, LanError(LanFailure::kFileInvalid));
  }
  EXPECT_TRUE(names_in(g.tmp.path / "c").empty());
  // The real name still arrives, and the failure is gone from the receipt.
  ASSERT_TRUE(lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file));
  auto receipt = receipt_of_c(g, "job-n");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->complete);
  EXPECT_FALSE(receipt->error);
}

// A small file system of its own for the receiver's spool (root only).
struct SmallDisk {
  fs::path path;
  bool mounted = false;
  SmallDisk(const fs::path& at, const char* size) : path(at) {
    fs::create_directories(path);
    mounted = ::geteuid() == 0 &&
              std::system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + path.string() + " 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) (void)std::system(("umount " + path.string()).c_str());
  }
};

// The receiver's spool full, before the first byte or in the middle: the transfer fails
// with the code at both ends, and goes on from where it stopped once there is room.
TEST(HubFiles, AFullSpoolFailsTheTransferOnBothSidesAndItResumesOnceThereIsRoom) {
  Group g;
  SmallDisk disk(g.tmp.path / "small", "3m");
  if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string content = random_text(4 * kSpoolChunkBytes, 5);
  LanTransferFlags flags;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, g.write_source(content), "job-f", {g.c}, flags));
  auto change = g.delivered_to_c();
  ASSERT_TRUE(change && change->file);
  auto spool = spool_in(disk.path / "spool");
  {
    // No room for the whole file: refused before any byte.
    std::ofstream(disk.path / "filler", std::ios::binary) << std::string(3 * kSpoolChunkBytes, 'f');
    EXPECT_EQ(code(lan_receive_file(g.link(g.c), *spool, change->key, *change->file)), "SYNC_FILE_SPOOL_FULL");
    EXPECT_EQ(receipt_of_c(g, "job-f").value_or(FileReceipt{}).error, LanError(LanFailure::kFileSpoolFull));
    EXPECT_TRUE(g.read.empty());
    fs::remove(disk.path / "filler");
  }
  // Room at the start; the disk fills after the first chunks arrived.
  g.reads_left = 2;
  EXPECT_EQ(code(lan_receive_file(g.link(g.c), *spool, change->key, *change->file)), "SYNC_TIMEOUT");
  std::ofstream(disk.path / "filler", std::ios::binary) << std::string(3 * kSpoolChunkBytes + kSpoolChunkBytes / 2, 'f');
  g.reads_left = -1;
  EXPECT_EQ(code(lan_receive_file(g.link(g.c), *spool, change->key, *change->file)), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(receipt_of_c(g, "job-f").value_or(FileReceipt{}).error, LanError(LanFailure::kFileSpoolFull));
  fs::remove(disk.path / "filler");
  auto path = lan_receive_file(g.link(g.c), *spool, change->key, *change->file);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(sha256_file(*path).value().sha256_hex, digest_of(content));
  auto receipt = receipt_of_c(g, "job-f");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->complete);
  EXPECT_EQ(std::ranges::count(g.read, 0u), 1) << "the download went on from what was kept";
}

TEST(HubFiles, RequestsAreCheckedByKeyRoleAndOffset) {
  Group g;
  const std::string content = "twelve bytes";
  const fs::path source = g.write_source(content);
  LanTransferFlags flags;
  ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, source, "k", {g.c}, flags));
  const std::string key = g.b + ":transfer-k";
  const std::vector<std::pair<Request, std::string>> cases = {
      {FileControl{g.b, g.b + ":transfer-", false, false}, "SYNC_INVALID_DATA"},
      {FileControl{g.b, g.b + ":transfer-" + std::string(65, 'a'), false, false}, "SYNC_INVALID_DATA"},
      {FileControl{g.b, g.b + ":transfer-" + std::string(64, 'a'), false, false}, "ok"},
      {FileControl{g.b, g.b + ":transfer-a_b", false, false}, "SYNC_INVALID_DATA"},
      {FileControl{g.b, g.c + ":transfer-x", false, false}, "SYNC_INVALID_PEER"},
      {FileControl{"0123456789abcdef0123456789abcdef", key, false, false}, "SYNC_SESSION_EXPIRED"},
      {FileRead{g.b, key, 0}, "SYNC_TRANSFER_INVALID_TARGET"},
      {FileStatus{g.c, key}, "SYNC_INVALID_PEER"},
      {FileRead{g.c, key, content.size() + 1}, "SYNC_FILE_INVALID_OFFSET"},
      {FileRead{g.c, key, content.size()}, "ok"},
      {FileRead{g.c, g.b + ":transfer-none", 0}, "SYNC_INVALID_PEER"},
      {FileRead{g.b, g.b + ":transfer-none", 0}, "SYNC_FILE_NOT_READY"},
      {FileReceived{g.c, g.b + ":transfer-none"}, "SYNC_FILE_NOT_READY"},
      {FileFailed{g.c, key, LanError::described("disk on fire")}, "ok"},
  };
  for (const auto& [request, expected] : cases)
    EXPECT_EQ(code(g.ask(request)), expected) << request_json(request).value_or("?");
  auto status = lan_transfer_status(g.link(g.b), "k");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->receipts.at(0).error, LanError(LanFailure::kLocalDataError));

  // A transfer whose file never reached the hub is refused; the same one sent again after
  // a target failed goes out once more to that target only.
  SyncChange missing;
  missing.key = g.b + ":transfer-missing";
  missing.record_kind = SyncRecordKind::kPathFile;
  missing.created = true;
  missing.timestamp = 1;
  missing.file = SyncFile{"m", 3, digest_of("abc")};
  EXPECT_EQ(code(g.ask(Transfer{g.b, {g.c}, missing})), "SYNC_FILE_NOT_READY");
  const auto before = g.context.hub.change_log.size();
  auto repeat = g.context.hub.change_log.back().change;
  ASSERT_TRUE(g.ask(Transfer{g.b, {g.c}, repeat}));
  EXPECT_EQ(g.context.hub.change_log.size(), before + 1);
  ASSERT_TRUE(g.ask(Transfer{g.b, {g.c}, repeat}));
  EXPECT_EQ(g.context.hub.change_log.size(), before + 1) << "no failure is open any more";

  // When the source leaves, the delivery is cancelled for its targets and let go.
  ASSERT_TRUE(g.ask(Leave{g.b}));
  EXPECT_EQ(code(g.ask(FileRead{g.c, key, 0})), "SYNC_TRANSFER_CANCELLED");
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty());
}

TEST(HubFiles, ASilentSendersUnfinishedUploadGoesAtItsExpiry) {
  Group g;
  const std::string content = random_text(4 * kSpoolChunkBytes, 13);
  const fs::path source = g.write_source(content);
  LanTransferFlags flags;
  g.writes_left = 2;
  EXPECT_EQ(code(lan_send_file(g.link(g.b), *g.b_spool, source, "half", {g.c}, flags)), "SYNC_TIMEOUT");
  EXPECT_EQ(names_in(g.tmp.path / "hub").size(), 1u) << "the partial upload";
  // B falls silent (killed); C keeps talking. 3 x 5 s + 15 s later B is gone with its upload.
  *g.now += 29'000;
  ASSERT_TRUE(g.ask(Heartbeat{g.c}));
  EXPECT_EQ(names_in(g.tmp.path / "hub").size(), 1u);
  *g.now += 1'000;
  ASSERT_TRUE(g.ask(Heartbeat{g.c}));
  EXPECT_FALSE(g.context.hub.members.contains(g.b));
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty());
  EXPECT_EQ(g.context.hub.spool->reserved_bytes, 0u);
  EXPECT_TRUE(g.context.hub.file_controls.at(g.b + ":transfer-half").cancelled);
}

TEST(HubFiles, TheHostsOwnFileGoesInOneHopAndIsGoneOnceReceived) {
  Group g;
  const std::string content = random_text(2 * kSpoolChunkBytes + 5, 17);
  const fs::path source = g.write_source(content);
  std::atomic<bool> cancelled{false};
  EXPECT_EQ(code(hub_host_send_file(g.context, source, "h1", {kHost}, cancelled)), "SYNC_TRANSFER_INVALID_TARGET");
  EXPECT_EQ(code(hub_host_send_file(g.context, source, "h_1", {g.c}, cancelled)), "SYNC_INVALID_DATA");
  ASSERT_TRUE(hub_host_send_file(g.context, source, "h1", {g.c}, cancelled));
  auto change = g.delivered_to_c();
  ASSERT_TRUE(change && change->key == std::string(kHost) + ":transfer-h1");
  auto path = lan_receive_file(g.link(g.c), *g.c_spool, change->key, *change->file);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(sha256_file(*path).value().sha256_hex, digest_of(content));
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty());
  // Refused transfers leave nothing staged either.
  cancelled = true;
  EXPECT_EQ(code(hub_host_send_file(g.context, source, "h2", {g.c}, cancelled)), "SYNC_TRANSFER_CANCELLED");
  cancelled = false;
  EXPECT_EQ(code(hub_host_send_file(g.context, source, "h3", {"0123456789abcdef0123456789abcdef"}, cancelled)),
            "SYNC_TRANSFER_TARGET_LEFT");
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty());
  EXPECT_EQ(g.context.hub.spool->reserved_bytes, 0u);
}

// Finished deliveries are settled once and only the last 256 are kept for their senders'
// status questions, so a long session's settle pass does not walk every file it ever sent.
TEST(HubFiles, OnlyTheLastSettledDeliveriesAreKept) {
  Group g;
  const int sent = static_cast<int>(kHubKeptSettledDeliveries) + 8;
  LanTransferFlags flags;
  SyncChange first;
  for (int i = 0; i < sent; ++i) {
    SCOPED_TRACE(i);
    const fs::path source = g.write_source("file number " + std::to_string(i));
    const std::string job = "job-" + std::to_string(i);
    ASSERT_TRUE(lan_send_file(g.link(g.b), *g.b_spool, source, job, {g.c}, flags));
    auto pulled = hub_collect_member_changes(g.context.hub, g.c, 0);
    ASSERT_TRUE(pulled);
    const auto e = std::find_if(pulled->events.begin(), pulled->events.end(), [&](const SyncEvent& ev) {
      return ev.change.key == g.b + ":transfer-" + job;
    });
    ASSERT_NE(e, pulled->events.end());
    if (i == 0) first = e->change;
    ASSERT_TRUE(lan_receive_file(g.link(g.c), *g.c_spool, e->change.key, *e->change.file));
  }
  ASSERT_TRUE(lan_transfer_status(g.link(g.b), "job-" + std::to_string(sent - 1)));  // a request settles
  EXPECT_LE(g.context.hub.deliveries.size(), kHubKeptSettledDeliveries);
  auto last = lan_transfer_status(g.link(g.b), "job-" + std::to_string(sent - 1));
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_EQ(last->receipts.size(), 1u);
  EXPECT_TRUE(last->receipts[0].complete);
  EXPECT_EQ(code(lan_transfer_status(g.link(g.b), "job-0")), "SYNC_FILE_NOT_READY") << "the oldest went";
  EXPECT_TRUE(names_in(g.tmp.path / "hub").empty());
  // A late repeat of the oldest, whose delivery is gone, is answered and not sent again.
  const std::uint64_t logged = g.context.hub.change_sequence;
  {
    std::lock_guard lock(g.context.hub_mutex);
    EXPECT_TRUE(hub_handle_transfer(g.context.hub, g.b, {g.c}, first));
    first.file->name = "renamed";
    EXPECT_EQ(code(hub_handle_transfer(g.context.hub, g.b, {g.c}, first)), "SYNC_TRANSFER_CHANGED");
  }
  EXPECT_EQ(g.context.hub.change_sequence, logged);
}

}  // namespace
}  // namespace tessmark::lan_sync
