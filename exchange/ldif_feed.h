// The import feeds: an LDIF file, or a subtree pulled from another LDAP
// server, written into the directory record by record, with the counts,
// lists and report texts the pages, the console and the command line show.
//
// The one idea: a run either succeeds or, when asked, leaves the directory
// as it found it. Every change it makes is journalled with what it replaced,
// and undoing walks that journal backwards (children before parents), so a
// replaced entry comes back as it was. Replace mode never deletes first: it
// rewrites the entry in one modify, which the store validates as a whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/import_progress.h"
#include "exchange/import_target.h"

namespace kestrune::ldap {
class LdapClient;
}

namespace kestrune::exchange {

struct FeedOptions {
  bool whole = false;    // pull: every level below the base, not just its children
  bool remove = false;   // a run that ends with failures undoes everything it did
  bool replace = false;  // an entry that exists already is rewritten
  bool ignore = false;   // a failed add is skipped and never stops the run
  bool exists = false;   // failures do not stop the run
};

struct FeedReport;

struct FeedOutput {
  std::function<void(const std::string& line)> log_file;  // the feed log ("suck.log"); may be empty
  std::function<void(const std::string& line)> console;   // the console's lines (indented here); may be empty
  std::FILE* progress = nullptr;  // a progress bar with entries per second and the time left; no DN lists
  // The same bar as a line about once a second and at the end (the console
  // sends it to its client, whose -import prints it); may be empty.
  std::function<void(const std::string& bar)> progress_lines;
  // Where the counts go for watchers on other threads; the feed makes its
  // own when none is given.
  std::shared_ptr<ImportProgress> watch;
  // Called on the feed's thread after every record with the counts so far
  // and the position reached in the input (pull: 0 of 0); the web status
  // page copies what it shows from here.
  std::function<void(const FeedReport& report, std::uint64_t position, std::uint64_t size)> counts;
};

struct FeedReport {
  int added = 0;
  int deleted = 0;
  int modified = 0;  // modify and modrdn records, and replaced entries
  int failed = 0;
  int skipped = 0;
  std::vector<std::string> added_dns, deleted_dns, skipped_dns, failed_dns;
  std::vector<std::string> errors;  // reader errors with their line numbers
};

class LdifFeed {
 public:
  LdifFeed(ImportTarget& target, FeedOptions options, FeedOutput output);
  ~LdifFeed();

  // LDIF records applied by `count` threads at once, each through a target
  // that `make_target` makes in that thread (null: its records fail). Only
  // for runs that go on past failures (`exists`): a record waits for the
  // earlier records that name its entry or its parent, renames and deletes
  // wait for everything before them, and everything is counted in file
  // order.
  void set_workers(int count, std::function<std::unique_ptr<ImportTarget>()> make_target);

  // Reads every record of `input` (`size` octets, for the progress bar).
  // True when no record failed.
  bool run_ldif(std::istream& input, const std::string& title, std::uint64_t size);
  // Pulls `base` (and below it) through a connected client.
  bool run_pull(ldap::LdapClient& client, const std::string& host, int port, const std::string& base);

  const FeedReport& report() const { return report_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t size() const { return size_; }
  const ImportProgress& progress() const { return *progress_; }

 private:
  struct UndoStep {
    enum Kind { kRemove, kRestore, kReAdd, kRenameBack } kind;
    std::string dn;
    std::vector<LdifAttribute> attributes;  // kRestore, kReAdd
    std::string old_rdn;                    // kRenameBack
    std::string old_parent;                 // kRenameBack
  };

  // What the requests of one record answered, before the feed counts it.
  struct Applied {
    ImportResult result;
    bool replaced = false;  // an add that rewrote the entry that existed
    std::optional<std::vector<LdifAttribute>> before;  // for the journal
  };
  class Workers;

  Applied apply_record(ImportTarget& target, const LdifChangeRecord& change) const;
  // Counts, reports and journals one applied record; false when the run must stop.
  bool account(const LdifChangeRecord& change, Applied applied);
  bool add_entry(const LdifChangeRecord& change);
  bool fail(const std::string& dn, const std::string& text, bool skipped = false);
  void keep(UndoStep step);
  void write(const std::string& text);
  void finish(const std::string& title);
  // The target's held-back writes; a failure is a failed record.
  void write_out();
  void undo();
  void show_progress(bool last);
  void tell_counts();

  ImportTarget& target_;
  FeedOptions options_;
  FeedOutput output_;
  FeedReport report_;
  std::vector<UndoStep> journal_;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
  std::shared_ptr<ImportProgress> progress_;
  std::int64_t bar_ms_ = 0;   // when the bar was last drawn
  std::int64_t line_ms_ = 0;  // when the last bar line went out
  int entries_ = 0;
  int last_code_ = 0;  // of the last entry added (68: it exists here already)
  std::unique_ptr<Workers> workers_;
};

}  // namespace kestrune::exchange
