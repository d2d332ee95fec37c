// LDIF read ahead; see ldif_read_ahead.h.
#include "exchange/ldif_read_ahead.h"

namespace kestrune::exchange {
namespace {

// Hands LDIF records from a reading thread to the caller in chunks of up to 256, or reads them
// directly when not threaded. produce() fills a chunk from the reader and queues it under guard_;
// next() takes a whole chunk under the lock and then hands out its items without locking. One
// condition variable serves both sides, so each wait tests its own condition again. Batches given
// to recycle() travel the other way and are freed by produce() between chunks.
constexpr std::size_t kChunkRecords = 256;
constexpr std::size_t kChunksAhead = 16;

}  // namespace

LdifReadAhead::LdifReadAhead(std::istream& input, bool threaded) : reader_(input), threaded_(threaded) {
  if (threaded_) thread_ = std::thread([this] { produce(); });
}

LdifReadAhead::~LdifReadAhead() {
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> hold(guard_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LdifReadAhead::produce() {
  bool end = false;
  while (!end) {
    std::vector<Item> chunk;
    chunk.reserve(kChunkRecords);
    while (chunk.size() < kChunkRecords) {
      Item item;
      item.read = reader_.next(item.record, item.error);
      if (!item.read && item.error.empty()) {
        end = true;
        break;
      }
      item.position = reader_.position();
      item.line = reader_.line();
      chunk.push_back(std::move(item));
    }
    std::vector<std::vector<LdifRecord>> done;
    {
      std::unique_lock<std::mutex> hold(guard_);
      if (!chunk.empty()) chunks_.push_back(std::move(chunk));
      if (end) {
        ended_ = true;
        end_position_ = reader_.position();
        end_line_ = reader_.line();
      }
      changed_.notify_all();
      // Waits while 16 chunks are queued, so that reading does not run far ahead of the caller. A
      // batch in done_ also ends the wait, and one more chunk is then read even if the queue is
      // full.
      changed_.wait(hold, [&] { return stopping_ || end || chunks_.size() < kChunksAhead || !done_.empty(); });
      if (stopping_) return;
      done.swap(done_);
    }
    done.clear();  // freed here, outside the lock
  }
}

bool LdifReadAhead::next(LdifRecord& record, std::string& error) {
  if (!threaded_) {
    bool read = reader_.next(record, error);
    position_ = reader_.position();
    line_ = reader_.line();
    return read;
  }
  if (at_ == chunk_.size()) {
    std::unique_lock<std::mutex> hold(guard_);
    changed_.wait(hold, [&] { return !chunks_.empty() || ended_; });
    chunk_.clear();
    at_ = 0;
    // ended_ matters only once the queue is empty, so chunks read before the end are still handed
    // out. chunk_ is left empty with at_ at 0, so a further call comes here again and returns
    // false again.
    if (chunks_.empty()) {
      position_ = end_position_;
      line_ = end_line_;
      error.clear();
      return false;
    }
    chunk_ = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
  }
  Item& item = chunk_[at_++];
  record = std::move(item.record);
  error = std::move(item.error);
  position_ = item.position;
  line_ = item.line;
  return item.read;
}

void LdifReadAhead::recycle(std::vector<LdifRecord> done) {
  if (!threaded_) return;  // freed by the caller as it goes
  {
    std::lock_guard<std::mutex> hold(guard_);
    if (stopping_ || ended_) return;  // no reading thread to free them: freed here
    done_.push_back(std::move(done));
  }
  changed_.notify_all();
}

}  // namespace kestrune::exchange
