// The data access operations that walk the tree: search by scope with alias
// dereferencing, compare, and rename of whole subtrees. Candidates come from
// the DN index, so only real descendants of the base are ever tested.
#include <algorithm>
#include <chrono>
#include <set>

#include "foundation/log.h"
#include "foundation/metrics.h"
#include "foundation/named_locks.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "store/bin_format.h"
#include "store/data_access.h"
#include "store/database_log.h"
#include "store/disk_space.h"
#include "store/dn.h"
#include "store/intent_record.h"
#include "store/rdn_values.h"
#include "foundation/file_utils.h"

namespace kestrune::store {

using foundation::log_error;
using Clock = std::chrono::steady_clock;

namespace {

// Format-checked message lines (foundation/text_format.h).
constexpr auto& error_text = foundation::text_of;

std::optional<std::string> first_value(const ParsedRecord& record, const schema::SchemaField* field,
                                       std::string_view bins_root) {
  if (!field) return std::nullopt;
  auto values = record_values(record, field->id.bytes(), bins_root);
  if (!values || values->empty()) return std::nullopt;
  return dn_normal_form((*values)[0]);
}

// The new RDN's values join the entry; with `delete_old` the old RDN's
// values leave it (unless they are new values too). Nothing else changes.
void apply_new_rdn(schema::Schema& schema, Entry& entry, const std::vector<Ava>& old_rdn,
                   const std::vector<Ava>& new_rdn, bool delete_old) {
  entry_add_rdn_values(schema, entry, new_rdn);
  if (delete_old) entry_remove_rdn_values(schema, entry, old_rdn, new_rdn);
}

// A search narrowed down by the equality index gives at most this many
// candidates; past that, walking the tree costs about as much as ordering
// them would.
constexpr std::size_t kMostIndexedCandidates = 4096;

// The order in which children() gives the DNs below `base_key`: parents
// first, siblings by key. A candidate's path is its chain of keys from the
// base down, so comparing paths compares positions in that walk. Nothing
// when `key` does not lie in the scope.
std::optional<std::vector<std::string>> path_below(const std::string& key, const std::string& base_key, int scope) {
  std::vector<std::string> path{key};
  if (scope == kScopeOneLevel) {
    if (key == base_key || std::string_view(base_key) != dn_parent(key)) return std::nullopt;
    return path;
  }
  std::string_view at = key;
  while (at != base_key) {
    if (at.empty()) return std::nullopt;
    at = dn_parent(at);
    path.emplace_back(at);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

SearchResult DataAccess::search(DATA_SPEED& speed, std::string_view base, const SearchOptions& options,
                                const FilterNode& filter) {
  return search_collecting_dns(
      [&](const SearchVisitor& visitor) { return search(speed, base, options, filter, visitor); });
}

SearchResult DataAccess::search(DATA_SPEED& speed, std::string_view base_view, const SearchOptions& options,
                                const FilterNode& filter, const SearchVisitor& visitor) {
  SearchResult result;
  if (!ready_.load()) {
    result.code = kResultOperationsError;
    result.message = "Database is not ready";
    return result;
  }
  const auto started = Clock::now();
  std::string base(base_view);
  const schema::SchemaField* alias = schema_->resolve_field(schema_->alias_name());
  const schema::SchemaField* alias_tree = schema_->resolve_field(schema_->alias_tree_name());
  const bool deref_search = options.deref == kDerefInSearching || options.deref == kDerefAlways;
  const bool deref_base = options.deref == kDerefFindingBase || options.deref == kDerefAlways;
  FilterScope scope{bins_directory_, options.hidden_level};

  auto busy = [&](std::string_view dn) {
    result.code = kResultBusy;
    result.message = error_text("'%s' cannot be read now - busy", dn);
    return result;
  };

  {
    foundation::TextLockGuard reading(base, false, speed.owner);
    // Visited bases end alias chains that lead back to themselves.
    std::set<std::string> followed;
    while (deref_base) {
      if (!followed.insert(dn_key(base)).second) {
        result.code = kResultAliasProblem;
        result.message = error_text("Alias loop at '%s'", base);
        return result;
      }
      bool was_busy = false;
      auto found = find(speed, base, &was_busy);
      if (was_busy) return busy(base);
      if (!found) break;
      auto record = parse_record(found->bin->view(), found->bin->size, found->offset);
      auto target = record ? first_value(*record, alias, bins_directory_) : std::nullopt;
      if (!target) break;
      base = *target;
    }
  }
  if (!exists(base) && !is_base(base) && !has_children(base)) {
    result.code = kResultNoSuchObject;
    result.message = error_text("'%s' does not exists", base);
    return result;
  }

  struct Work {
    std::string dn;
    int scope;
  };
  std::vector<Work> work{{base, options.scope}};
  std::set<std::string> visited;   // "<scope>:<key>" of every walk made
  std::set<std::string> returned;  // keys already in the result
  bool stop = false;
  std::size_t tested = 0;
  std::size_t matched = 0;

  auto limits_reached = [&]() {
    if (options.size_limit > 0 && matched >= static_cast<std::size_t>(options.size_limit)) {
      result.size_limit_reached = true;
      return true;
    }
    if (options.time_limit > 0 && Clock::now() - started > std::chrono::seconds(options.time_limit)) {
      result.time_limit_reached = true;
      return true;
    }
    return false;
  };

  // Without alias dereferencing the walk is the one subtree or level of the
  // base, so the equality index can name its candidates, in walk order.
  const bool use_index = !deref_search && options.scope != kScopeBase;
  if (use_index) index_filter_fields(filter);
  auto indexed_candidates = [&]() -> std::optional<std::vector<std::string>> {
    // Counted first: a filter whose candidates are too many for the index
    // to pay walks the tree without copying them out.
    auto count = filter_candidate_count(filter);
    if (!count || *count > kMostIndexedCandidates) return std::nullopt;
    auto indexed = filter_candidates(filter);
    if (!indexed || indexed->size() > kMostIndexedCandidates) return std::nullopt;
    const std::string base_key = dn_key(base);
    std::vector<std::pair<std::vector<std::string>, std::string>> placed;
    for (std::string& dn : *indexed) {
      auto path = path_below(dn_key(dn), base_key, options.scope);
      if (path) placed.emplace_back(std::move(*path), std::move(dn));
    }
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 placed.end());
    indexed->clear();
    for (auto& item : placed) indexed->push_back(std::move(item.second));
    return indexed;
  };
  auto tree_candidates = [&](const Work& current) {
    std::vector<std::string> candidates;
    if (current.scope == kScopeBase) {
      // Named as stored, not as the client spelled the base (RFC 4511 4.5.2).
      if (auto where = index_get(current.dn)) candidates.push_back(where->dn);
      return candidates;
    }
    if (current.scope == kScopeOneLevel) return direct_children(current.dn);
    return children(current.dn, 0);
  };

  // The candidates and where each one's record lies are taken as one
  // picture of the DN index; a rename that replaces a subtree in it waits
  // for this walk before it clears the old records, so the walk finds the
  // subtree whole under the name it listed.
  struct WalkHold {
    DataAccess& access;
    std::uint64_t generation;
    ~WalkHold() { access.end_walk(generation); }
  } hold{*this, register_walk()};

  for (std::size_t w = 0; w < work.size() && !stop; ++w) {
    Work current = work[w];
    if (!visited.insert(std::to_string(current.scope) + ":" + dn_key(current.dn)).second) continue;
    std::vector<std::string> candidates;
    std::vector<std::optional<IndexEntry>> where;
    while (true) {
      const std::uint64_t generation = publish_generation_.load();
      std::optional<std::vector<std::string>> indexed;
      if (w == 0 && use_index) indexed = indexed_candidates();
      candidates = indexed ? std::move(*indexed) : tree_candidates(current);
      if (index_snapshot(candidates, generation, where)) break;
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::string& dn = candidates[c];
      if (!where[c] || returned.count(dn_key(dn))) continue;
      bool was_busy = false;
      auto found = find_listed(speed, *where[c], &was_busy);
      if (was_busy) return busy(dn);
      if (!found) continue;  // removed since the candidates were taken
      auto record = parse_record(found->bin->view(), found->bin->size, found->offset);
      if (!record || record->cleared) continue;
      ++tested;
      bool append = false;
      SearchAdmission admission;
      auto test = [&]() {
        if (visitor.admit) admission = visitor.admit(record->dn);
        return admission.test && filter_matches(filter, *record, *schema_, scope);
      };
      if (deref_search) {
        auto to = first_value(*record, alias, bins_directory_);
        auto tree_to = first_value(*record, alias_tree, bins_directory_);
        if (tree_to) {
          work.push_back({*tree_to, current.scope == kScopeBase ? kScopeBase : kScopeSubtree});
        } else if (to) {
          work.push_back({*to, kScopeBase});
        } else {
          append = test();
        }
      } else {
        append = test();
      }
      if (append) {
        returned.insert(dn_key(dn));
        ++matched;
        SearchMatch match;
        match.dn = std::string(record->dn);
        match.tag = admission.tag;
        if (admission.entry) match.entry = entry_of_parsed(*catalog_, *record, bins_directory_);
        // The record points into the bin's image: everything is copied out
        // before the bin is let go, and the visitor runs with no lock held.
        record.reset();
        found.reset();
        if (visitor.visit && !visitor.visit(match)) {
          stop = true;
          break;
        }
        if (limits_reached()) {
          stop = true;
          break;
        }
      } else if (tested % 64 == 0 && options.time_limit > 0 && limits_reached()) {
        stop = true;
        break;
      }
    }
  }
  return result;
}

StoreResult DataAccess::compare(DATA_SPEED& speed, std::string_view dn, std::string_view attribute,
                                std::string_view value, int hidden_level) {
  if (!ready_.load() || dn.empty() || attribute.empty()) return {kResultOperationsError, "Bad compare request"};
  bool busy = false;
  auto found = find(speed, dn, &busy);
  if (busy) return {kResultBusy, error_text("'%s' cannot be read now - busy", dn)};
  if (!found) return {kResultNoSuchObject, error_text("'%s' does not exists", dn)};
  const schema::SchemaField* field = schema_->resolve_field(attribute);
  if (!field) return {kResultCompareFalse, ""};
  // A hidden or coded field would answer questions about values the caller
  // may not read: it stays "false" whatever the entry holds, present or not.
  if (hidden_level < kSeesAllHidden && field->hidden() > hidden_level) return {kResultCompareFalse, ""};
  if (field->coded()) return {kResultCompareFalse, ""};
  // Every other type compares with its equality rule, as a filter does
  // (member with distinguishedNameMatch); binary values have none.
  if (field->type == schema::kTypeBinary) {
    return {kResultInappropriateMatching, error_text("'%s' has no equality rule", field->name)};
  }
  auto record = parse_record(found->bin->view(), found->bin->size, found->offset);
  if (!record) return {kResultOperationsError, error_text("'%s' cannot be read", dn)};
  auto values = record_values(*record, field->id.bytes(), bins_directory_);
  if (!values) return {kResultNoSuchAttribute, error_text("'%s' has no such attribute", field->name)};
  bool match = store_match_values(*field, *values, kFilterEquality, value, store::assertion_number(*field, value),
                                  hidden_level);
  return {match ? kResultCompareTrue : kResultCompareFalse, ""};
}

StoreResult DataAccess::rename(DATA_SPEED& speed, std::string_view dn_view, std::string_view new_rdn_view,
                               bool delete_old, std::optional<std::string_view> new_superior, bool no_journal) {
  if (!ready_.load() || dn_view.empty() || new_rdn_view.empty()) {
    return {kResultOperationsError, "Bad rename request"};
  }
  // Looked at again under the tree lock below, where it counts; this early
  // answer keeps 51 ahead of the checks of the new RDN.
  if (read_only()) return {kResultBusy, read_only_message()};
  foundation::ScopedTimer timing(foundation::metrics().store_writes());
  const std::string dn(dn_view);
  const std::string new_rdn(new_rdn_view);
  auto old_parts = rdn_avas(dn_first_rdn(dn));
  auto new_parts = rdn_avas(new_rdn);
  if (!old_parts || !new_parts || dn_first_separator(new_rdn) != std::string::npos) {
    return {kResultOperationsError, error_text("Invalid new RDN '%s'", new_rdn)};
  }

  std::unique_lock<std::shared_mutex> tree(tree_guard_);
  if (read_only()) return {kResultBusy, read_only_message()};
  foundation::TextLockGuard writing(dn, true, speed.owner);
  foundation::NamedLog::Batch log_lines(database_log());  // one flush for the change
  if (!exists(dn)) return {kResultNoSuchObject, error_text("'%s' does not exists", dn)};
  const std::string parent = new_superior ? std::string(*new_superior) : std::string(dn_parent(dn));
  const std::string new_dn = parent.empty() ? new_rdn : new_rdn + "," + parent;
  if (new_superior) {
    if (!parent.empty() && !exists(parent) && !is_base(parent)) {
      return {kResultNoSuchObject, error_text("New superior '%s' does not exists", parent)};
    }
    if (dn_is_under(parent, dn, true)) {
      return {kResultUnwilling, error_text("'%s' cannot move below itself", dn)};
    }
  }
  const bool same_key = dn_key(new_dn) == dn_key(dn);
  if (!same_key && exists(new_dn)) return {kResultAlreadyExists, error_text("'%s' already exists", new_dn)};

  // Read everything first: a busy bin stops the rename before anything moved.
  struct Move {
    IndexEntry old;
    std::string old_image;
    Entry entry;
    std::optional<Stored> stored;
  };
  std::vector<Move> moves;
  for (const std::string& member : children(dn, 0)) {
    StoreResult why;
    auto where = index_get(member);
    auto entry = read_entry(speed, member, &why);
    if (!where || !entry) return why.ok() ? StoreResult{kResultOperationsError, "Failed to read the subtree"} : why;
    std::string old_image;
    {
      auto found = find(speed, member);
      auto parsed = found ? parse_record(found->bin->view(), found->bin->size, found->offset) : std::nullopt;
      if (!parsed) return {kResultOperationsError, "Failed to read the subtree"};
      old_image = std::string(found->bin->view().substr(found->offset, bin_format::kLengthSize + parsed->length));
    }
    auto moved_dn = dn_replace_suffix(member, dn, new_dn);
    if (!moved_dn) continue;
    entry->dn = *moved_dn;
    moves.push_back({*where, std::move(old_image), std::move(*entry), std::nullopt});
  }
  if (moves.empty() || !dn_equal(moves.front().old.dn, dn)) {
    return {kResultOperationsError, error_text("Failed to read '%s'", dn)};
  }
  apply_new_rdn(*schema_, moves.front().entry, *old_parts, *new_parts, delete_old);
  if (rename_validator_) {
    StoreResult checked = rename_validator_(moves.front().entry);
    if (!checked.ok()) return checked;
  }

  // Every new record is laid out before anything changes, and the whole
  // change - new records parents first, old ones children first - is made
  // durable as one intent record: a crash at any later point is rolled
  // forward at the next start, so the subtree ends up moved whole.
  StoreResult result;
  auto drop_built = [&]() {
    for (Move& move : moves) {
      if (move.stored && !move.stored->bin) {
        for (const std::string& file : move.stored->value_files) foundation::remove_file(file);
      }
    }
  };
  for (Move& move : moves) {
    move.stored = build_record(move.entry, result);
    if (!move.stored) {
      drop_built();
      return result;
    }
  }
  ChangeSet changes;
  for (const Move& move : moves) changes.push_back({RecordChangeKind::Add, move.stored->dn, move.stored->image});
  for (std::size_t i = moves.size(); i-- > 0;) {
    changes.push_back({RecordChangeKind::Remove, moves[i].old.dn, moves[i].old_image});
  }
  ChangeEvent event;
  event.kind = ChangeKind::Rename;
  event.dn = new_dn;
  event.old_dn = dn;
  event.record = moves.front().stored->image;
  event.new_rdn = new_rdn;
  event.delete_old_rdn = delete_old;
  if (new_superior) event.new_superior = std::string(*new_superior);
  event.no_journal = no_journal;
  event.records = changes;
  StoreResult offered = journal_.offer(event);
  if (!offered.ok()) {
    drop_built();
    return offered;
  }
  std::optional<std::string> intent;
  if (settings_.mode != StoreMode::NoDisk) {
    intent = intent_write(bins_directory_, ++intent_number_, changes);
    if (!intent) {
      drop_built();
      journal_.finish(event, false);
      if (take_disk_full()) return {foundation::kLdapOther, kNoSpaceMessage};
      return {kResultOperationsError, error_text("Failed to record the rename of '%s'", dn)};
    }
  }

  // Before the first old record goes, a failure takes the new ones back.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (place_record(*moves[i].stored, result)) continue;
    for (std::size_t k = i; k-- > 0;) {
      IndexEntry fresh;
      fresh.dn = moves[k].stored->dn;
      fresh.bin = moves[k].stored->bin;
      fresh.change_count = ~std::uint64_t{0};
      fresh.record_id = moves[k].stored->record_id;
      if (!clear_record(speed, fresh, nullptr).ok()) {
        // Left for the start-up roll forward, which completes the rename.
        log_error("DATA_ACCESS: Failed to take back '%s' after a failed rename", fresh.dn.c_str());
        journal_.finish(event, true);
        return result;
      }
    }
    moves[i].stored->bin = nullptr;
    drop_built();
    if (intent) intent_remove(*intent);
    journal_.finish(event, false);
    return result;
  }

  {
    std::vector<std::string> old_dns;
    std::vector<const Stored*> added;
    for (const Move& move : moves) {
      old_dns.push_back(move.old.dn);
      added.push_back(&*move.stored);
    }
    publish_moves(old_dns, added);
  }

  StoreResult outcome;
  bool cleared_all = true;
  for (std::size_t i = moves.size(); i-- > 0;) {
    StoreResult cleared = clear_record(speed, moves[i].old, nullptr);
    if (!cleared.ok()) {
      // The index already names the new subtree only; the old record stays
      // on disk until the next start completes the intent record.
      log_error("DATA_ACCESS: Failed to clear '%s' after moving it", moves[i].old.dn.c_str());
      cleared_all = false;
    }
  }
  if (intent && cleared_all) intent_remove(*intent);

  journal_.finish(event, true);
  return outcome;
}

}  // namespace kestrune::store
