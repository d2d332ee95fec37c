// The import feeds; see ldif_feed.h.
#include "exchange/ldif_feed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "exchange/ldif_read_ahead.h"
#include "exchange/ldif_reader.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "ldap/client/ldap_client.h"
#include "ldap/protocol/result_codes.h"
#include "store/dn.h"

namespace kestrune::exchange {
namespace {

constexpr const char* kSeparator = "----------------------------------------------";
constexpr std::size_t kReportedDns = 101;
// Taken from the steady clock, so only the difference of two calls has a meaning, and a change of
// the system time does not upset the rate or the time left.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr auto& text = foundation::text_of;

std::string result_text(const char* format, const std::string& dn, const ImportResult& result) {
  return foundation::string_format(format, dn.c_str(), result.message.c_str(), result.code);
}

// The attributes of `wanted` as one modify that leaves the entry holding
// exactly them: every attribute replaced, those it lacks removed.
LdifChangeRecord rewrite_of(const std::string& dn, const std::vector<LdifAttribute>& current,
                            const std::vector<LdifAttribute>& wanted) {
  LdifChangeRecord change;
  change.dn = dn;
  change.type = LdifChangeType::kModify;
  for (const LdifAttribute& attribute : wanted)
    change.modifications.push_back(LdifModification{LdifModifyOp::kReplace, attribute.name, attribute.values});
  // Replacing the wanted attributes leaves the others untouched, so those must be deleted by name.
  // With cn, mail and title current and CN and mail wanted, the modify replaces CN and mail and
  // deletes title; the case of CN does not matter. A delete without values removes the whole
  // attribute.
  for (const LdifAttribute& attribute : current) {
    bool kept = false;
    for (const LdifAttribute& other : wanted) kept = kept || foundation::equals_ignore_case(other.name, attribute.name);
    if (!kept) change.modifications.push_back(LdifModification{LdifModifyOp::kDelete, attribute.name, {}});
  }
  return change;
}

// Records read ahead for a parallel run.
constexpr std::size_t kBatchRecords = 8192;

// The order a batch of records is applied in: a record takes the step after
// the last record of the batch that names its entry or its parent, so the
// records of one step never depend on each other. Within a step, records
// below one parent form a lane that one worker applies in file order: they
// share their bins, which take one writer at a time anyway.
class BatchPlan {
 public:
  // False when the DN does not read (the record then runs alone).
  bool admit(std::string_view dn) {
    std::optional<std::string> normal = store::dn_normal_form(dn);
    if (!normal) return false;
    std::string key = store::dn_key(*normal);
    std::string parent = store::dn_key(store::dn_parent(*normal));
    std::size_t step = 0;
    if (auto it = step_of_.find(key); it != step_of_.end()) step = std::max(step, it->second + 1);
    if (auto it = step_of_.find(parent); it != step_of_.end()) step = std::max(step, it->second + 1);
    step_of_[key] = step;
    if (steps_.size() <= step) {
      steps_.resize(step + 1);
      lane_of_.resize(step + 1);
    }
    std::vector<std::vector<std::size_t>>& lanes = steps_[step];
    auto [lane, fresh] = lane_of_[step].try_emplace(std::move(parent), lanes.size());
    if (fresh) lanes.emplace_back();
    lanes[lane->second].push_back(count_++);
    return true;
  }
  std::size_t size() const { return count_; }
  // The lanes of every step, in order; the plan is empty afterwards.
  std::vector<std::vector<std::vector<std::size_t>>> take() {
    std::vector<std::vector<std::vector<std::size_t>>> steps = std::move(steps_);
    steps_.clear();
    step_of_.clear();
    lane_of_.clear();
    count_ = 0;
    return steps;
  }

 private:
  std::unordered_map<std::string, std::size_t> step_of_;
  std::vector<std::vector<std::vector<std::size_t>>> steps_;
  std::vector<std::unordered_map<std::string, std::size_t>> lane_of_;
  std::size_t count_ = 0;
};

LdifChangeRecord add_of(const std::string& dn, std::vector<LdifAttribute> attributes) {
  LdifChangeRecord change;
  change.dn = dn;
  change.type = LdifChangeType::kAdd;
  change.attributes = std::move(attributes);
  return change;
}

}  // namespace

// Threads that apply the records of a batch, each through a target of its
// own made in that thread (a target holds the thread's store context).
class LdifFeed::Workers {
 public:
  Workers(const LdifFeed& feed, int count, const std::function<std::unique_ptr<ImportTarget>()>& make_target)
      : feed_(feed) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, make_target] {
        std::unique_ptr<ImportTarget> target = make_target();
        work(target.get());
        // What a target holds back is written on the thread that applied it.
        ImportResult written = target ? target->flush() : ImportResult{};
        if (!written.ok()) {
          std::lock_guard<std::mutex> hold(guard_);
          if (unwritten_.ok()) unwritten_ = written;
        }
      });
    }
  }
  ~Workers() { stop(); }

  // Ends the threads once every target has written what it held back; the
  // first failure to write, if any.
  ImportResult stop() {
    {
      std::lock_guard<std::mutex> hold(guard_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return unwritten_;
  }

  // The records of `batch` are applied lane by lane (start, then wait);
  // `batch` must stay as it is until take() hands out the answers in its
  // order.
  void begin(const std::vector<LdifRecord>& batch) {
    std::lock_guard<std::mutex> hold(guard_);
    batch_ = &batch;
    applied_.assign(batch.size(), Applied{});
  }
  // Each lane (indices into the batch) is applied in its order by one
  // worker; the lanes run side by side.
  void start(std::vector<std::vector<std::size_t>> lanes) {
    std::lock_guard<std::mutex> hold(guard_);
    lanes_ = std::move(lanes);
    next_lane_ = 0;
    left_ = lanes_.size();
    ++generation_;
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(guard_);
    done_.wait(hold, [&] { return left_ == 0; });
  }
  std::vector<Applied> take() {
    wait();
    std::lock_guard<std::mutex> hold(guard_);
    batch_ = nullptr;
    return std::move(applied_);
  }

 private:
  void work(ImportTarget* target) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> hold(guard_);
    while (true) {
      wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      while (batch_ != nullptr && next_lane_ < lanes_.size()) {
        const std::vector<std::size_t>& lane = lanes_[next_lane_++];
        const std::vector<LdifRecord>& batch = *batch_;
        std::vector<Applied>& out = applied_;
        hold.unlock();
        for (std::size_t index : lane) {
          const LdifChangeRecord& change = batch[index].change;
          if (target != nullptr) {
            out[index] = feed_.apply_record(*target, change);
          } else {
            out[index].result = {ldap::kLdapOperationsError, "The directory is not loaded"};
          }
        }
        hold.lock();
        if (--left_ == 0) done_.notify_one();
      }
    }
  }

  const LdifFeed& feed_;
  std::vector<std::thread> threads_;
  std::mutex guard_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  const std::vector<LdifRecord>* batch_ = nullptr;
  std::vector<Applied> applied_;
  std::vector<std::vector<std::size_t>> lanes_;
  std::size_t next_lane_ = 0;
  std::size_t left_ = 0;
  ImportResult unwritten_;
};

LdifFeed::LdifFeed(ImportTarget& target, FeedOptions options, FeedOutput output)
    : target_(target),
      options_(options),
      output_(std::move(output)),
      progress_(output_.watch ? output_.watch : std::make_shared<ImportProgress>()) {}

LdifFeed::~LdifFeed() = default;

void LdifFeed::set_workers(int count, std::function<std::unique_ptr<ImportTarget>()> make_target) {
  workers_.reset();
  // A run that stops at its first failure must not have applied the
  // records after it: only runs that go on past failures use workers.
  if (count > 1 && options_.exists && make_target) workers_ = std::make_unique<Workers>(*this, count, make_target);
}

void LdifFeed::write(const std::string& line) {
  if (output_.log_file) output_.log_file(line);
  if (output_.console) output_.console("     " + line);
}

bool LdifFeed::fail(const std::string& dn, const std::string& line, bool skipped) {
  write(line);
  if (skipped) {
    ++report_.skipped;
    if (!output_.progress) report_.skipped_dns.push_back(dn);
    return true;
  }
  ++report_.failed;
  if (!output_.progress) report_.failed_dns.push_back(dn);
  return options_.exists;
}

void LdifFeed::keep(UndoStep step) {
  // Only a run that may have to undo itself needs its journal; a fast import
  // of a whole directory would otherwise hold every DN twice.
  if (options_.remove) journal_.push_back(std::move(step));
}

LdifFeed::Applied LdifFeed::apply_record(ImportTarget& target, const LdifChangeRecord& change) const {
  Applied applied;
  switch (change.type) {
    case LdifChangeType::kAdd:
      if (options_.replace) applied.before = target.read(change.dn);
      if (applied.before) {
        // One modify: the store validates the new entry before anything of
        // the old one is gone, and a refusal leaves the old entry whole.
        applied.replaced = true;
        applied.result = target.apply(rewrite_of(change.dn, *applied.before, change.attributes));
      } else {
        applied.result = target.apply(change);
      }
      return applied;
    case LdifChangeType::kDelete:
    case LdifChangeType::kModify:
      // What the record changes is kept only for a run that may undo it.
      if (options_.remove) applied.before = target.read(change.dn);
      applied.result = target.apply(change);
      return applied;
    case LdifChangeType::kModRdn:
      applied.result = target.apply(change);
      return applied;
  }
  return applied;
}

bool LdifFeed::account(const LdifChangeRecord& change, Applied applied) {
  const ImportResult& result = applied.result;
  switch (change.type) {
    case LdifChangeType::kAdd:
      last_code_ = result.code;
      if (applied.replaced) {
        if (!result.ok())
          return fail(change.dn, result_text("Failed to Modify record '%s': %s (error=%d)", change.dn, result));
        write(text("Removed '%s' (To be replaced)", change.dn));
        keep(UndoStep{UndoStep::kRestore, change.dn, std::move(*applied.before), "", ""});
        ++report_.modified;
        return true;
      }
      if (result.ok()) {
        keep(UndoStep{UndoStep::kRemove, change.dn, {}, "", ""});
        ++report_.added;
        if (!output_.progress) report_.added_dns.push_back(change.dn);
        return true;
      }
      if (options_.ignore && !options_.replace) {
        std::string line = result.code == ldap::kLdapEntryAlreadyExists
                               ? text("DN already exists '%s' - Skip", change.dn)
                               : result_text("Failed to Add record '%s' : %s (error=%d)", change.dn, result);
        return fail(change.dn, line, true);
      }
      return fail(change.dn, result_text("Failed to Add record '%s' : %s (error=%d)", change.dn, result));
    case LdifChangeType::kDelete:
      if (!result.ok()) return fail(change.dn, result_text("Failed to Delete record '%s': %s (error=%d)", change.dn, result));
      if (applied.before) keep(UndoStep{UndoStep::kReAdd, change.dn, std::move(*applied.before), "", ""});
      ++report_.deleted;
      if (!output_.progress) report_.deleted_dns.push_back(change.dn);
      return true;
    case LdifChangeType::kModify:
      if (!result.ok()) return fail(change.dn, result_text("Failed to Modify record '%s': %s (error=%d)", change.dn, result));
      if (applied.before) keep(UndoStep{UndoStep::kRestore, change.dn, std::move(*applied.before), "", ""});
      ++report_.modified;
      return true;
    case LdifChangeType::kModRdn: {
      if (!result.ok()) return fail(change.dn, result_text("Failed to Rename record '%s': %s (error=%d)", change.dn, result));
      std::optional<std::string> normal = store::dn_normal_form(change.dn);
      std::string old_parent(store::dn_parent(normal ? *normal : change.dn));
      std::string parent = change.new_superior ? *change.new_superior : old_parent;
      std::string renamed = parent.empty() ? change.new_rdn : change.new_rdn + "," + parent;
      std::string old_rdn(store::dn_first_rdn(normal ? *normal : change.dn));
      keep(UndoStep{UndoStep::kRenameBack, renamed, {}, old_rdn, old_parent});
      ++report_.modified;
      return true;
    }
  }
  return true;
}

bool LdifFeed::add_entry(const LdifChangeRecord& change) {
  last_code_ = ldap::kLdapSuccess;
  return account(change, apply_record(target_, change));
}

// Steps are undone last first, because each DN is valid only in the state right after its step. If
// an entry was added as cn=a and then renamed to cn=b, the rename must be reversed before the
// delete of cn=a can find it.
void LdifFeed::undo() {
  char line[300];
  std::snprintf(line, sizeof line, "Error detected removing %d successfully added entries", report_.added);
  write(line);
  foundation::log_info("SUCK: %s", line);
  for (auto step = journal_.rbegin(); step != journal_.rend(); ++step) {
    ImportResult result;
    switch (step->kind) {
      case UndoStep::kRemove: {
        LdifChangeRecord change;
        change.dn = step->dn;
        change.type = LdifChangeType::kDelete;
        result = target_.apply(change);
        break;
      }
      case UndoStep::kRestore: {
        // Read afresh, since rewrite_of must know which attributes the entry holds now to delete
        // those that came in during the run.
        std::vector<LdifAttribute> now = target_.read(step->dn).value_or(std::vector<LdifAttribute>{});
        result = target_.apply(rewrite_of(step->dn, now, step->attributes));
        break;
      }
      case UndoStep::kReAdd:
        result = target_.apply(add_of(step->dn, step->attributes));
        break;
      case UndoStep::kRenameBack: {
        LdifChangeRecord change;
        change.dn = step->dn;
        change.type = LdifChangeType::kModRdn;
        change.new_rdn = step->old_rdn;
        // At this point the "old" RDN is the one the rename introduced, so its value is dropped
        // from the entry.
        change.delete_old_rdn = true;
        change.new_superior = step->old_parent;
        result = target_.apply(change);
        break;
      }
    }
    // A step that cannot be undone is logged and the walk goes on, so the remaining steps still
    // get their turn. These failures do not enter the report's counts.
    if (!result.ok()) {
      char failed[1400];
      std::snprintf(failed, sizeof failed, "Failed to remove '%s': %s (%d)", step->dn.c_str(), result.message.c_str(),
                    result.code);
      write(failed);
      foundation::log_error("SUCK: %s", failed);
    }
  }
  journal_.clear();
}

void LdifFeed::write_out() {
  ImportResult result = target_.flush();
  if (workers_) {
    // The run is over: the workers end, each writing what its target holds.
    ImportResult workers = workers_->stop();
    workers_.reset();
    if (result.ok()) result = workers;
  }
  if (result.ok()) return;
  ++report_.failed;
  std::string line = foundation::string_format("%s (error=%d)", result.message.c_str(), result.code);
  write(line);
  foundation::log_error("SUCK: %s", line.c_str());
}

void LdifFeed::finish(const std::string& title) {
  // Nothing is reported done before it is on disk.
  write_out();
  // The same report for the log file and (indented) for the console.
  auto report_to = [this](const std::function<void(const std::string&)>& sink, const std::string& indent) {
    if (!sink) return;
    if (indent.empty()) sink(kSeparator);
    sink(indent + foundation::string_format("%d Records added", report_.added));
    sink(indent + foundation::string_format("%d Records deleted", report_.deleted));
    if (report_.modified > 0) sink(indent + foundation::string_format("%d Records modified", report_.modified));
    sink(indent + foundation::string_format("%d Records failed", report_.failed));
    for (std::size_t i = 0; i < report_.added_dns.size() && i < kReportedDns; ++i)
      sink(indent + "     " + report_.added_dns[i]);
  };
  report_to(output_.log_file, "");
  report_to(output_.console, "     ");
  if (output_.progress) {
    std::fprintf(output_.progress, "      %d Records Added\n      %d Records Deleted\n", report_.added, report_.deleted);
    if (report_.modified > 0) std::fprintf(output_.progress, "      %d Records Modified\n", report_.modified);
    std::fprintf(output_.progress, "      %d Records Failed\n", report_.failed);
  }
  foundation::log_info("SUCK: %d Records Added", report_.added);
  foundation::log_info("SUCK: %d Records Deleted", report_.deleted);
  foundation::log_info("SUCK: %d Records Failed", report_.failed);
  if (options_.remove && report_.failed > 0) {
    undo();
    write_out();
  }
  (void)title;
}

void LdifFeed::show_progress(bool last) {
  progress_->update(position_, entries_, report_.added, report_.deleted, report_.modified, report_.skipped,
                    report_.failed);
  if (last) progress_->finish();
  if (!output_.progress && !output_.progress_lines) return;
  const std::int64_t now = now_ms();
  const bool bar_due = output_.progress && (last || now - bar_ms_ >= 200);
  const bool line_due = output_.progress_lines && (last || now - line_ms_ >= 1000);
  if (!bar_due && !line_due) return;
  const std::string bar = progress_bar_text(progress_->snapshot());
  if (bar_due) {
    bar_ms_ = now;
    std::fprintf(output_.progress, "\r     %s", bar.c_str());
    if (last) std::fputs("\n", output_.progress);
    std::fflush(output_.progress);
  }
  if (line_due) {
    line_ms_ = now;
    output_.progress_lines(bar);
  }
}

void LdifFeed::tell_counts() {
  if (output_.counts) output_.counts(report_, position_, size_);
}

bool LdifFeed::run_ldif(std::istream& input, const std::string& title, std::uint64_t size) {
  size_ = size;
  progress_->start(size);
  if (output_.log_file) {
    output_.log_file(text("LDIF Feed Setup: {%s}", title));
    output_.log_file(kSeparator);
  }
  if (output_.console) {
    output_.console(std::string("     ") + kSeparator);
    output_.console(text("     LDIF Feed Setup: {%s}", title));
    output_.console(std::string("     ") + kSeparator);
  }
  foundation::log_info("SUCK: LDIF Feed Setup: {%s}", title.c_str());
  // With workers the file is read on a thread of its own.
  LdifReadAhead reader(input, workers_ != nullptr);
  std::string last_dn;
  bool going = true;
  // Records are applied in batches and counted in file order, so the report,
  // the journal and a stop at a failure read as if every record had been
  // applied alone. Without workers a batch is one record; with them a batch
  // is applied step by step (see BatchPlan), and the next batch is read
  // while the last step of the one before runs.
  struct Batch {
    std::vector<LdifRecord> records;
    std::vector<std::uint64_t> positions;  // of the reader after each record
  };
  Batch reading;
  Batch applying;
  bool launched = false;
  BatchPlan plan;
  auto count_applied = [&](Batch& batch, std::vector<Applied> applied) {
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      const LdifRecord& read = batch.records[i];
      last_dn = read.change.dn;
      position_ = batch.positions[i];
      int line = read.line;
      if ((line < 1000 && line % 100 == 0) || (line < 10000 && line % 1000 == 0) || line % 10000 == 0)
        foundation::log_info("SUCK: %s: At Line %3d - dn='%s'", title.c_str(), line, last_dn.c_str());
      ++entries_;
      going = account(read.change, std::move(applied[i])) && going;
      show_progress(false);
      tell_counts();
    }
    reader.recycle(std::move(batch.records));
    batch.records.clear();
    batch.positions.clear();
  };
  // Counts the batch the workers apply, then hands them the batch read so
  // far (a batch of one record is applied here).
  auto settle = [&](bool wait_for_all) {
    if (launched) {
      count_applied(applying, workers_->take());
      launched = false;
    }
    std::vector<std::vector<std::vector<std::size_t>>> steps = plan.take();
    if (!going) {
      reading.records.clear();
      reading.positions.clear();
    }
    if (reading.records.empty()) return;
    if (workers_ && reading.records.size() > 1) {
      std::swap(reading, applying);
      workers_->begin(applying.records);
      for (std::size_t step = 0; step < steps.size(); ++step) {
        workers_->start(std::move(steps[step]));
        if (step + 1 < steps.size()) workers_->wait();
      }
      launched = true;
      if (wait_for_all) {
        count_applied(applying, workers_->take());
        launched = false;
      }
      return;
    }
    std::vector<Applied> applied;
    for (const LdifRecord& read : reading.records) applied.push_back(apply_record(target_, read.change));
    count_applied(reading, std::move(applied));
  };
  while (going) {
    LdifRecord read;
    std::string error;
    if (!reader.next(read, error)) {
      settle(true);
      if (error.empty() || !going) break;
      report_.errors.push_back(error);
      going = fail("", "Failed to read record: " + error);
      continue;
    }
    // Renames and deletes run alone (what they change reaches below their
    // entry), and so does a record whose DN does not read.
    bool alone = !workers_ || read.change.type == LdifChangeType::kDelete ||
                 read.change.type == LdifChangeType::kModRdn;
    if (!alone && reading.records.size() >= kBatchRecords) {
      settle(false);
      if (!going) break;
    }
    if (!alone && !plan.admit(read.change.dn)) alone = true;
    if (alone) {
      settle(true);
      if (!going) break;
    }
    reading.records.push_back(std::move(read));
    reading.positions.push_back(reader.position());
    if (alone) settle(true);
  }
  settle(true);
  position_ = reader.position();
  show_progress(true);
  tell_counts();
  foundation::log_info("SUCK: %s: Finished At Line %3d - dn='%s'", title.c_str(), reader.line(), last_dn.c_str());
  finish(title);
  write(text("LDIF Feed Finished: {%s}", title));
  foundation::log_info("SUCK: LDIF Feed Finished: {%s}", title.c_str());
  return report_.failed == 0;
}

bool LdifFeed::run_pull(ldap::LdapClient& client, const std::string& host, int port, const std::string& base) {
  progress_->start(0);
  char where[600];
  std::snprintf(where, sizeof where, "%s:%d", host.c_str(), port);
  if (output_.log_file) {
    output_.log_file(text("Sucking Feed Setup: {%s}", where));
    output_.log_file(kSeparator);
    output_.log_file(text("Start at: dn='%s'", base));
  }
  foundation::log_info("SUCK: Sucking Feed Setup: {%s}", where);

  auto entry_change = [](const ldap::LdapClientEntry& entry) {
    std::vector<LdifAttribute> attributes;
    for (const ldap::LdapAttribute& attribute : entry.attributes)
      attributes.push_back(LdifAttribute{attribute.type, attribute.values});
    return add_of(entry.dn, std::move(attributes));
  };
  // A search the remote server ended early is a failure of the pull.
  auto search = [&](const std::string& dn, int scope, std::vector<ldap::LdapClientEntry>& entries) {
    ldap::LdapSearchRequest request;
    request.base = dn;
    request.scope = scope;
    request.filter = "(objectClass=*)";
    request.page_size = 500;
    int code = client.search(request, entries);
    if (code == ldap::kLdapSuccess) return true;
    char line[1400];
    if (code == ldap::kLdapTimeLimitExceeded || code == ldap::kLdapSizeLimitExceeded) {
      std::snprintf(line, sizeof line, "Search on '%s' - Exceeded %s Limit (Got only %d)", dn.c_str(),
                    code == ldap::kLdapTimeLimitExceeded ? "Time" : "Size", static_cast<int>(entries.size()));
    } else {
      std::snprintf(line, sizeof line, "ldap_search tree search failed for '%s' (%d)", dn.c_str(), code);
      entries.clear();
    }
    return fail(dn, line) && code != ldap::kLdapReferral;
  };

  std::deque<std::string> queue;
  std::vector<ldap::LdapClientEntry> entries;
  bool going = search(base, 0, entries);
  if (!entries.empty()) {
    going = add_entry(entry_change(entries.front())) && going;
    ++entries_;
    // The base is pulled below even when it exists here already.
    if (last_code_ == ldap::kLdapSuccess || last_code_ == ldap::kLdapEntryAlreadyExists)
      queue.push_back(entries.front().dn);
  }
  while (going && !queue.empty()) {
    std::string dn = queue.front();
    queue.pop_front();
    entries.clear();
    bool searched = search(dn, 1, entries);
    for (const ldap::LdapClientEntry& child : entries) {
      bool more = add_entry(entry_change(child));
      ++entries_;
      show_progress(false);
      tell_counts();
      if ((last_code_ == ldap::kLdapSuccess && options_.whole) || last_code_ == ldap::kLdapEntryAlreadyExists)
        queue.push_back(child.dn);
      if (!more) break;
    }
    if (!searched || (report_.failed > 0 && !options_.exists)) going = false;
  }
  show_progress(true);
  finish(where);
  if (output_.log_file) output_.log_file(text("Sucking Feed Finished: {%s}", where));
  foundation::log_info("SUCK: Sucking Feed Finished: {%s}", where);
  return report_.failed == 0;
}

}  // namespace kestrune::exchange
