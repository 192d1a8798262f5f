// Each clipboard change read as it happens: the owner-change watch wakes a reader thread
// that reads the new content at once and queues it for the listener, whose save (a file
// fsync and a commit) may take longer than the time between two changes.
#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "clipboard_collection/collection_internal.h"
#include "support/thread_name.h"

namespace tessmark::clipboard_collection {

std::uint64_t QueuedChange::size_bytes() const {
  if (const auto* text = std::get_if<ReadText>(&content)) return text->text.size();
  if (const auto* image = std::get_if<ReadImage>(&content)) return image->png.size();
  std::uint64_t total = 0;
  if (const auto* files = std::get_if<ReadFiles>(&content))
    for (const auto& p : files->paths) total += p.size();
  return total;
}

bool ChangeQueue::push(QueuedChange change) {
  std::lock_guard lock(mutex_);
  const std::uint64_t size = change.size_bytes();
  if (changes_.size() >= kMaxChanges || bytes_ + size > kMaxBytes ||
      (!changes_.empty() && changes_.back().sequence >= change.sequence)) {
    ++dropped_;
    return false;
  }
  bytes_ += size;
  changes_.push_back(std::move(change));
  return true;
}

void ChangeQueue::push_front(QueuedChange change) {
  std::lock_guard lock(mutex_);
  if (!changes_.empty() && changes_.front().sequence <= change.sequence) return;
  // Room is made at the back: the failed change is older than anything queued.
  bytes_ += change.size_bytes();
  changes_.push_front(std::move(change));
  while (changes_.size() > 1 && (changes_.size() > kMaxChanges || bytes_ > kMaxBytes)) {
    bytes_ -= changes_.back().size_bytes();
    changes_.pop_back();
    ++dropped_;
  }
}

std::optional<QueuedChange> ChangeQueue::take_next(std::optional<std::int64_t> handled, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  while (!changes_.empty()) {
    QueuedChange& front = changes_.front();
    const bool stale = (handled && front.sequence <= *handled) || front.generation < generation;
    if (!stale) break;
    bytes_ -= front.size_bytes();
    changes_.pop_front();
  }
  if (changes_.empty() || changes_.front().generation != generation) return std::nullopt;
  QueuedChange out = std::move(changes_.front());
  changes_.pop_front();
  bytes_ -= out.size_bytes();
  return out;
}

void ChangeQueue::clear() {
  std::lock_guard lock(mutex_);
  changes_.clear();
  bytes_ = 0;
}

std::size_t ChangeQueue::size() const {
  std::lock_guard lock(mutex_);
  return changes_.size();
}

std::uint64_t ChangeQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Shared by the watch callback (on the clipboard's own thread) and the reader thread.
struct ChangeSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool changed = false;
  bool stopping = false;
  bool ended = false;
};

ChangeReader::ChangeReader(std::shared_ptr<ClipboardCollectionState> state, std::shared_ptr<ChangeQueue> queue,
                           SourceLookup source)
    : state_(std::move(state)), queue_(std::move(queue)), source_(std::move(source)) {}

ChangeReader::~ChangeReader() { stop(); }

bool ChangeReader::running() const {
  if (!signal_) return false;
  std::lock_guard lock(signal_->mutex);
  return !signal_->ended;
}

bool ChangeReader::start() {
  if (running()) return true;
  stop();
  auto sequence = clipboard_sequence_number(*state_->clipboard);
  if (!sequence) return false;
  auto signal = std::make_shared<ChangeSignal>();
  std::weak_ptr<ChangeSignal> weak = signal;
  auto id = state_->clipboard->watch([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mutex);
      s->changed = true;
    }
    s->cv.notify_one();
  });
  if (!id) return false;
  watch_id_ = *id;
  signal_ = signal;
  try {
    thread_ = std::thread([this, start = *sequence] { run(start); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "clipboard collection: cannot start the change reader: %s\n", e.what());
    state_->clipboard->unwatch(*watch_id_);
    watch_id_.reset();
    signal_.reset();
    return false;
  }
  return true;
}

void ChangeReader::stop() {
  if (watch_id_) state_->clipboard->unwatch(*watch_id_);
  watch_id_.reset();
  if (signal_) {
    {
      std::lock_guard lock(signal_->mutex);
      signal_->stopping = true;
    }
    signal_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  signal_.reset();
}

void ChangeReader::run(std::int64_t start_sequence) {
  set_thread_name("clipboard-native-listener");
  ChangeSignal& signal = *signal_;
  std::int64_t last_read = start_sequence;
  std::uint64_t reported_drops = 0;
  try {
    for (;;) {
      {
        std::unique_lock lock(signal.mutex);
        signal.cv.wait(lock, [&] { return signal.changed || signal.stopping; });
        if (signal.stopping) break;
        signal.changed = false;
      }
      // Changes that came while one was read merge into one read of the newest.
      for (;;) {
        auto sequence = clipboard_sequence_number(*state_->clipboard);
        if (!sequence || *sequence == last_read) break;
        last_read = *sequence;
        ClipboardCollectionConfig config;
        {
          std::lock_guard lock(state_->config_mutex);
          config = state_->config;
        }
        const std::uint64_t generation = state_->generation.load();
        if (state_->clipboard->owned_by_self()) continue;
        QueuedChange change{*sequence, generation, ReadEmpty{}, std::nullopt};
        change.content = clipboard_read_content(*state_->clipboard, config, screenshot_marker_recent());
        const bool collectable = std::holds_alternative<ReadText>(change.content) ||
                                 std::holds_alternative<ReadImage>(change.content) ||
                                 std::holds_alternative<ReadFiles>(change.content);
        // The owner window is this change's while the change number holds; its program is
        // looked up after the check, which keeps the window for a replacement short.
        const std::uint64_t owner = state_->clipboard->owner_window();
        auto after = clipboard_sequence_number(*state_->clipboard);
        if (!after || *after != *sequence) continue;  // replaced while read: the newer change counts
        if (collectable && source_) change.source = source_(owner);
        if (collectable && !queue_->push(std::move(change))) {
          const std::uint64_t dropped = queue_->dropped();
          if (dropped != reported_drops)
            std::fprintf(stderr, "clipboard collection: %llu changes found the queue full and were left\n",
                         static_cast<unsigned long long>(dropped));
          reported_drops = dropped;
        }
        (void)state_->wake();  // a wake already pending serves
        {
          std::lock_guard lock(signal.mutex);
          if (signal.stopping) break;
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clipboard collection: the change reader stopped: %s\n", e.what());
  }
  std::lock_guard lock(signal.mutex);
  signal.ended = true;
}

}  // namespace tessmark::clipboard_collection
