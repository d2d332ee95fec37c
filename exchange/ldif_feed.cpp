// The import feeds; see ldif_feed.h.
#include "exchange/ldif_feed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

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

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr auto& text = foundation::text_of;

// The attributes of `wanted` as one modify that leaves the entry holding
// exactly them: every attribute replaced, those it lacks removed.
LdifChangeRecord rewrite_of(const std::string& dn, const std::vector<LdifAttribute>& current,
                            const std::vector<LdifAttribute>& wanted) {
  LdifChangeRecord change;
  change.dn = dn;
  change.type = LdifChangeType::kModify;
  for (const LdifAttribute& attribute : wanted)
    change.modifications.push_back(LdifModification{LdifModifyOp::kReplace, attribute.name, attribute.values});
  for (const LdifAttribute& attribute : current) {
    bool kept = false;
    for (const LdifAttribute& other : wanted) kept = kept || foundation::equals_ignore_case(other.name, attribute.name);
    if (!kept) change.modifications.push_back(LdifModification{LdifModifyOp::kDelete, attribute.name, {}});
  }
  return change;
}

// Records of one batch of a parallel run.
constexpr std::size_t kBatchRecords = 2048;

// The entries a batch names: a record is admitted when neither its entry nor
// its parent is the entry of a record already in the batch. A DN that does
// not read is admitted into no batch.
class BatchNames {
 public:
  bool admit(std::string_view dn) {
    std::optional<std::string> normal = store::dn_normal_form(dn);
    if (!normal) return false;
    std::string key = store::dn_key(*normal);
    std::string parent = store::dn_key(store::dn_parent(*normal));
    if (names_.count(key) != 0 || names_.count(parent) != 0) return false;
    names_.insert(std::move(key));
    return true;
  }
  void clear() { names_.clear(); }

 private:
  std::unordered_set<std::string> names_;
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
      });
    }
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> hold(guard_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts applying every record of `batch`, which must stay as it is until
  // finish() returns its answers (in the batch's order).
  void start(const std::vector<LdifRecord>& batch) {
    std::lock_guard<std::mutex> hold(guard_);
    applied_.assign(batch.size(), Applied{});
    batch_ = &batch;
    next_ = 0;
    left_ = batch.size();
    ++generation_;
    wake_.notify_all();
  }
  std::vector<Applied> finish() {
    std::unique_lock<std::mutex> hold(guard_);
    done_.wait(hold, [&] { return left_ == 0; });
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
      while (batch_ != nullptr && next_ < batch_->size()) {
        const std::size_t index = next_++;
        const LdifChangeRecord& change = (*batch_)[index].change;
        std::vector<Applied>& out = applied_;
        hold.unlock();
        if (target != nullptr) {
          out[index] = feed_.apply_record(*target, change);
        } else {
          out[index].result = {ldap::kLdapOperationsError, "The directory is not loaded"};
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
  std::size_t next_ = 0;
  std::size_t left_ = 0;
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

<<<<<<< HEAD
void LdifFeed::keep(UndoStep step) {
  // Only a run that may have to undo itself needs its journal; a fast import
  // of a whole directory would otherwise hold every DN twice.
  if (options_.remove) journal_.push_back(std::move(step));
=======
bool LdifFeed::add_entry(const LdifChangeRecord& change) {
  last_code_ = ldap::kLdapSuccess;
  std::optional<std::vector<LdifAttribute>> existing;
  if (options_.replace) existing = target_.read(change.dn);
  if (existing) {
    // One modify: the store validates the new entry before anything of the
    // old one is gone, and a refusal leaves the old entry whole.
    ImportResult result = target_.apply(rewrite_of(change.dn, *existing, change.attributes));
    last_code_ = result.code;
    if (!result.ok())
      return fail(change.dn, foundation::string_format("Failed to Modify record '%s': %s (error=%d)", change.dn.c_str(),
                                                       result.message.c_str(), result.code));
    write(text("Removed '%s' (To be replaced)", change.dn));
    journal_.push_back(UndoStep{UndoStep::kRestore, change.dn, std::move(*existing), "", ""});
    ++report_.modified;
    return true;
  }
  ImportResult result = target_.apply(change);
  last_code_ = result.code;
  if (result.ok()) {
    journal_.push_back(UndoStep{UndoStep::kRemove, change.dn, {}, "", ""});
    ++report_.added;
    if (!output_.progress) report_.added_dns.push_back(change.dn);
    return true;
  }
  if (options_.ignore && !options_.replace) {
    std::string line = result.code == ldap::kLdapEntryAlreadyExists
                           ? text("DN already exists '%s' - Skip", change.dn)
                           : foundation::string_format("Failed to Add record '%s' : %s (error=%d)", change.dn.c_str(),
                                                       result.message.c_str(), result.code);
    return fail(change.dn, line, true);
  }
  return fail(change.dn, foundation::string_format("Failed to Add record '%s' : %s (error=%d)", change.dn.c_str(),
                                                   result.message.c_str(), result.code));
>>>>>>> main
}

LdifFeed::Applied LdifFeed::apply_record(ImportTarget& target, const LdifChangeRecord& change) const {
  Applied applied;
  switch (change.type) {
    case LdifChangeType::kAdd:
<<<<<<< HEAD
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
=======
      return add_entry(change);
    case LdifChangeType::kDelete: {
      std::optional<std::vector<LdifAttribute>> before = target_.read(change.dn);
      ImportResult result = target_.apply(change);
      if (!result.ok())
        return fail(change.dn, foundation::string_format("Failed to Delete record '%s': %s (error=%d)",
                                                         change.dn.c_str(), result.message.c_str(), result.code));
      if (before) journal_.push_back(UndoStep{UndoStep::kReAdd, change.dn, std::move(*before), "", ""});
      ++report_.deleted;
      if (!output_.progress) report_.deleted_dns.push_back(change.dn);
      return true;
    }
    case LdifChangeType::kModify: {
      std::optional<std::vector<LdifAttribute>> before = target_.read(change.dn);
      ImportResult result = target_.apply(change);
      if (!result.ok())
        return fail(change.dn, foundation::string_format("Failed to Modify record '%s': %s (error=%d)",
                                                         change.dn.c_str(), result.message.c_str(), result.code));
      if (before) journal_.push_back(UndoStep{UndoStep::kRestore, change.dn, std::move(*before), "", ""});
>>>>>>> main
      ++report_.modified;
      return true;
    case LdifChangeType::kModRdn: {
<<<<<<< HEAD
      if (!result.ok()) return fail(change.dn, result_text("Failed to Rename record '%s': %s (error=%d)", change.dn, result));
=======
      ImportResult result = target_.apply(change);
      if (!result.ok())
        return fail(change.dn, foundation::string_format("Failed to Rename record '%s': %s (error=%d)",
                                                         change.dn.c_str(), result.message.c_str(), result.code));
>>>>>>> main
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
        change.delete_old_rdn = true;
        change.new_superior = step->old_parent;
        result = target_.apply(change);
        break;
      }
    }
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

void LdifFeed::finish(const std::string& title) {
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
  if (options_.remove && report_.failed > 0) undo();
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
  LdifReader reader(input);
  std::string last_dn;
  bool going = true;
  // Records are applied in batches and counted in file order, so the report,
  // the journal and a stop at a failure read as if every record had been
  // applied alone. Without workers a batch is one record; with them the next
  // batch is read while the workers apply the one before.
  struct Batch {
    std::vector<LdifRecord> records;
    std::vector<std::uint64_t> positions;  // of the reader after each record
  };
  Batch reading;
  Batch applying;
  bool launched = false;
  BatchNames names;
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
    }
    batch.records.clear();
    batch.positions.clear();
  };
  // The batch the workers apply is counted; the batch read so far goes to
  // them (or, alone or without workers, is applied here and counted).
  auto settle = [&](bool wait_for_all) {
    if (launched) {
      count_applied(applying, workers_->finish());
      launched = false;
    }
    names.clear();
    if (!going) {
      reading.records.clear();
      reading.positions.clear();
    }
    if (reading.records.empty()) return;
    if (workers_ && reading.records.size() > 1) {
      std::swap(reading, applying);
      workers_->start(applying.records);
      launched = true;
      if (wait_for_all) {
        count_applied(applying, workers_->finish());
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
<<<<<<< HEAD
    // A record waits for the batch before it when it names an entry of that
    // batch (itself or its parent), and renames and deletes run alone: what
    // the records of one batch do never depends on their order.
    bool alone = !workers_ || read.change.type == LdifChangeType::kDelete ||
                 read.change.type == LdifChangeType::kModRdn;
    if (!alone && (reading.records.size() >= kBatchRecords || !names.admit(read.change.dn))) {
      settle(false);
      if (!going) break;
      alone = !names.admit(read.change.dn);  // a DN that does not read runs alone
    }
    if (alone) {
      settle(true);
      if (!going) break;
    }
    reading.records.push_back(std::move(read));
    reading.positions.push_back(reader.position());
    if (alone) settle(true);
=======
    last_dn = read.change.dn;
    position_ = reader.position();
    int line = read.line;
    if ((line < 1000 && line % 100 == 0) || (line < 10000 && line % 1000 == 0) || line % 10000 == 0)
      foundation::log_info("SUCK: %s: At Line %3d - dn='%s'", title.c_str(), line, last_dn.c_str());
    going = record(read.change);
    show_progress(false);
    tell_counts();
>>>>>>> main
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
