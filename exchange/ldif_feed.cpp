// The import feeds; see ldif_feed.h.
#include "exchange/ldif_feed.h"

#include <chrono>
#include <deque>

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

LdifChangeRecord add_of(const std::string& dn, std::vector<LdifAttribute> attributes) {
  LdifChangeRecord change;
  change.dn = dn;
  change.type = LdifChangeType::kAdd;
  change.attributes = std::move(attributes);
  return change;
}

}  // namespace

LdifFeed::LdifFeed(ImportTarget& target, FeedOptions options, FeedOutput output)
    : target_(target),
      options_(options),
      output_(std::move(output)),
      progress_(output_.watch ? output_.watch : std::make_shared<ImportProgress>()) {}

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
}

bool LdifFeed::record(const LdifChangeRecord& change) {
  ++entries_;
  switch (change.type) {
    case LdifChangeType::kAdd:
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
      ++report_.modified;
      return true;
    }
    case LdifChangeType::kModRdn: {
      ImportResult result = target_.apply(change);
      if (!result.ok())
        return fail(change.dn, foundation::string_format("Failed to Rename record '%s': %s (error=%d)",
                                                         change.dn.c_str(), result.message.c_str(), result.code));
      std::optional<std::string> normal = store::dn_normal_form(change.dn);
      std::string old_parent(store::dn_parent(normal ? *normal : change.dn));
      std::string parent = change.new_superior ? *change.new_superior : old_parent;
      std::string renamed = parent.empty() ? change.new_rdn : change.new_rdn + "," + parent;
      std::string old_rdn(store::dn_first_rdn(normal ? *normal : change.dn));
      journal_.push_back(UndoStep{UndoStep::kRenameBack, renamed, {}, old_rdn, old_parent});
      ++report_.modified;
      return true;
    }
  }
  return true;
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

void LdifFeed::write_out() {
  ImportResult result = target_.flush();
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
  LdifReader reader(input);
  std::string last_dn;
  bool going = true;
  while (going) {
    LdifRecord read;
    std::string error;
    if (!reader.next(read, error)) {
      if (error.empty()) break;
      report_.errors.push_back(error);
      going = fail("", "Failed to read record: " + error);
      continue;
    }
    last_dn = read.change.dn;
    position_ = reader.position();
    int line = read.line;
    if ((line < 1000 && line % 100 == 0) || (line < 10000 && line % 1000 == 0) || line % 10000 == 0)
      foundation::log_info("SUCK: %s: At Line %3d - dn='%s'", title.c_str(), line, last_dn.c_str());
    going = record(read.change);
    show_progress(false);
    tell_counts();
  }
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
