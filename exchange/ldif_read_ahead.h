// LDIF records read on a thread of their own, so that reading and parsing a
// large file overlaps with applying its records (the fast import's workers
// apply records faster than one thread reads them).
//
// The one idea: the reading thread hands out records in chunks through a
// short queue, in file order and with the reader's own errors, and frees
// the records the feed hands back, on the thread that made them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/ldif_reader.h"

namespace kestrune::exchange {

class LdifReadAhead {
 public:
  // Without `threaded` the records are read on the caller's thread.
  LdifReadAhead(std::istream& input, bool threaded);
  ~LdifReadAhead();
  LdifReadAhead(const LdifReadAhead&) = delete;
  LdifReadAhead& operator=(const LdifReadAhead&) = delete;

  // As LdifReader::next: the next record, or false at the end (`error`
  // empty) or on a record that does not read.
  bool next(LdifRecord& record, std::string& error);
  // The input read up to the end of the last record handed out.
  std::uint64_t position() const { return position_; }
  // The last line read; at the end, the number of lines of the input.
  int line() const { return line_; }
  // Records done with, freed on the reading thread.
  void recycle(std::vector<LdifRecord> done);

 private:
  struct Item {
    bool read = false;
    LdifRecord record;
    std::string error;
    std::uint64_t position = 0;
    int line = 0;
  };
  void produce();

  LdifReader reader_;
  bool threaded_;
  std::thread thread_;
  std::mutex guard_;
  std::condition_variable changed_;
  std::deque<std::vector<Item>> chunks_;
  std::vector<std::vector<LdifRecord>> done_;
  bool ended_ = false;     // the reading thread has read everything
  std::uint64_t end_position_ = 0;  // of the input, once ended_
  int end_line_ = 0;
  bool stopping_ = false;  // the feed wants no more
  std::vector<Item> chunk_;  // being handed out
  std::size_t at_ = 0;
  std::uint64_t position_ = 0;
  int line_ = 0;
};

}  // namespace kestrune::exchange
