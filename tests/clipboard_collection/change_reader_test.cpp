// Changes read as they happen: the bounded queue between the change reader and the
// listener's save, and the reader itself over an in-memory clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clipboard_collection/collection_internal.h"
#include "platform/fake/fake_platform.h"

namespace tessmark::clipboard_collection {
namespace {

using namespace std::chrono_literals;

QueuedChange text_change(std::int64_t sequence, std::string text, std::uint64_t generation = 1) {
  return QueuedChange{sequence, generation, ReadText{std::move(text)}, std::nullopt};
}

TEST(ChangeQueue, OldestFirstWithoutHandledOrStaleChanges) {
  ChangeQueue queue;
  EXPECT_TRUE(queue.push(text_change(3, "a")));
  EXPECT_TRUE(queue.push(text_change(4, "b")));
  EXPECT_FALSE(queue.push(text_change(4, "b again"))) << "sequence numbers only grow";
  EXPECT_TRUE(queue.push(text_change(6, "c", 2)));
  EXPECT_EQ(queue.dropped(), 1u);

  // Up to the handled number is gone; the oldest left comes first.
  auto next = queue.take_next(3, 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 4);
  EXPECT_EQ(std::get<ReadText>(next->content).text, "b");

  // A save that failed puts its change back in front of newer ones.
  queue.push_front(std::move(*next));
  EXPECT_EQ(queue.take_next(std::nullopt, 1)->sequence, 4);

  // Read under newer switches: it waits until the listener has caught up with them.
  EXPECT_FALSE(queue.take_next(std::nullopt, 1));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.take_next(std::nullopt, 2)->sequence, 6);

  // Read under older switches: dropped.
  ASSERT_TRUE(queue.push(text_change(7, "d", 2)));
  EXPECT_FALSE(queue.take_next(std::nullopt, 3));
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ChangeQueue, BoundedInCountAndBytes) {
  ChangeQueue queue;
  for (std::size_t i = 1; i <= ChangeQueue::kMaxChanges; ++i)
    ASSERT_TRUE(queue.push(text_change(static_cast<std::int64_t>(i), "t")));
  const auto last = static_cast<std::int64_t>(ChangeQueue::kMaxChanges);
  EXPECT_FALSE(queue.push(text_change(last + 1, "one too many")));
  EXPECT_EQ(queue.dropped(), 1u);
  // What is queued stays, in order.
  EXPECT_EQ(queue.take_next(std::nullopt, 1)->sequence, 1);
  EXPECT_TRUE(queue.push(text_change(last + 2, "room again")));
  queue.clear();

  EXPECT_TRUE(queue.push(QueuedChange{1, 1, ReadImage{std::string(ChangeQueue::kMaxBytes - 1, 'x')}, std::nullopt}));
  EXPECT_FALSE(queue.push(text_change(2, "xy"))) << "past the byte bound";
  EXPECT_TRUE(queue.push(text_change(3, "x")));
  EXPECT_EQ(queue.dropped(), 2u);
}

class ChangeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state->config = ClipboardCollectionConfig{kMaxCollectedImageBytes, true, true, false, true};
    state->listener_alive = true;
  }
  // Another program copies; returns once the reader has dealt with it (it wakes the listener).
  void copy_and_wait(platform::ClipboardContent content) {
    clipboard->copy(std::move(content));
    EXPECT_TRUE(state->wait_for_wake(5s));
  }

  std::shared_ptr<platform::fake::FakeClipboard> clipboard = std::make_shared<platform::fake::FakeClipboard>();
  std::shared_ptr<ClipboardCollectionState> state = std::make_shared<ClipboardCollectionState>(clipboard);
  std::shared_ptr<ChangeQueue> queue = std::make_shared<ChangeQueue>();
};

TEST_F(ChangeReaderTest, QueuesCollectableChangesInOrderWithTheirSource) {
  int lookups = 0;
  clipboard->owner = 77;
  ChangeReader reader(state, queue, [&](std::uint64_t owner) {
    ++lookups;
    EXPECT_EQ(owner, 77u);
    return std::optional<SourceAppInfo>(SourceAppInfo{"linux:x", "editor", "/usr/bin/editor", "linux",
                                                      SourceAppEvidence::kClipboardOwner});
  });
  ASSERT_TRUE(reader.start());
  ASSERT_TRUE(reader.running());

  platform::ClipboardContent text;
  text.text = "first";
  copy_and_wait(text);
  platform::ClipboardContent secret;
  secret.text = "hunter2";
  secret.is_concealed = true;
  copy_and_wait(secret);
  platform::ClipboardContent image;
  image.png = "not read: images are off";
  copy_and_wait(image);
  text.text = "second";
  copy_and_wait(text);
  text.text = "third";
  copy_and_wait(text);
  reader.stop();
  EXPECT_FALSE(reader.running());

  std::vector<std::pair<std::int64_t, std::string>> got;
  while (auto change = queue->take_next(std::nullopt, 1)) {
    got.emplace_back(change->sequence, std::get<ReadText>(change->content).text);
    ASSERT_TRUE(change->source);
    EXPECT_EQ(change->source->name, "editor");
  }
  // The secret and the image (images off) are never queued.
  const std::vector<std::pair<std::int64_t, std::string>> expected = {{2, "first"}, {5, "second"}, {6, "third"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(lookups, 3) << "only for content that may be collected";
}

}  // namespace
}  // namespace tessmark::clipboard_collection
