// The search handler; see search.h.
#include "ldap/service/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>

#include "foundation/date_time.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "ldap/service/dynamic_entries.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/list_view.h"
#include "ldap/service/operation_table.h"
#include "ldap/service/paged_results.h"
#include "ldap/service/rights.h"
#include "ldap/service/search_attributes.h"
#include "ldap/service/search_filter.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/sort_control.h"
#include "schema/subschema.h"
#include "store/computed_attributes.h"
#include "store/data_bank.h"
#include "store/dn.h"

namespace kestrune::ldap {

namespace {

using foundation::equals_ignore_case;
using foundation::text_of;
using Clock = std::chrono::steady_clock;

std::atomic<SearchStore*> installed_store{nullptr};


int clamp_int(std::uint32_t value) { return value > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(value); }

// The highest hidden level among the fields the filter tests.
int filter_hidden_level(const store::FilterNode* node) {
  if (node == nullptr) return 0;
  int level = node->field ? node->field->hidden() : 0;
  return std::max({level, filter_hidden_level(node->first.get()), filter_hidden_level(node->second.get())});
}

// The nearest existing ancestor of `dn`, for the matched DN of a 32.
std::string matched_dn(SearchContext& context, std::string_view dn) {
  std::optional<std::string> normal = store::dn_normal_form(dn);
  if (!normal) return "";
  return nearest_existing_ancestor(
      *normal, [&context](std::string_view ancestor) { return context.store->entry_exists(*context.speed, ancestor); });
}

// A test on an attribute the schema does not know cannot be decided (RFC
// 4511 4.5.1.7): Undefined, except presence, which is simply FALSE. "dn"
// is the store's own pseudo-attribute.
bool filter_test_undefined(const store::FilterNode& test, const void* context) {
  if (!test.attribute || (test.operation & store::kFilterPresent)) return false;
  if (equals_ignore_case(*test.attribute, "dn")) return false;
  std::string_view type = *test.attribute;
  type = type.substr(0, type.find(';'));
  return ldap_resolve_attribute(static_cast<const schema::Schema*>(context), type) == nullptr;
}

struct Plan {
  std::string base;
  int scope = 0;
  int deref = 0;
  int size_limit = 0;
  int time_limit = 0;
  bool types_only = false;
  bool root_dse = false;
  std::vector<std::string> names;
};

// The shell step on the base: false when the request has been answered
// (outcome set); otherwise a program's new data has replaced the plan and
// filter, and the rights of the (new) base are in `base_rights`.
bool search_shell_step(SearchContext& context, Plan& plan, FilterDecodeResult& filter, int& base_rights,
                       SearchOutcome& outcome) {
  if (!context.shell.table) return true;
  std::optional<std::string> normal = store::dn_normal_form(plan.base);
  if (!normal) return true;
  auto request = [&] {
    ShellRequest text;
    text.operation = kShellSearch;
    text.dn = *normal;
    text.scope = plan.scope;
    text.deref = plan.deref;
    text.size_limit = plan.size_limit;
    text.time_limit = plan.time_limit;
    text.types_only = plan.types_only;
    text.attributes = plan.names;
    text.filter = shell_filter_text(*filter.root);
    return text;
  };
  bool rights_changed = false;
  auto set_user = [&context, &rights_changed](UserRef user) {
    context.shell_user = std::move(user);
    context.user = context.shell_user.get();
    rights_changed = true;
  };
  ShellStepResult step = shell_step(context.shell, kShellSearch, *normal, context.identity, request, set_user);
  outcome.close_connection = step.close_connection;
  if (step.answered) {
    outcome.code = step.code;
    outcome.message = step.message;
    return false;
  }
  if (step.replaced) {
    const ShellRequest& data = *step.replaced;
    std::unique_ptr<store::FilterNode> root = shell_parse_filter(data.filter);
    if (!root) {
      outcome.code = kLdapOperationsError;
      outcome.message = "SHELL: Search: 'dn=" + *normal + "' {the program's filter does not parse}";
      return false;
    }
    plan.base = data.dn;
    plan.scope = data.scope;
    plan.deref = data.deref;
    plan.size_limit = data.size_limit;
    plan.time_limit = data.time_limit;
    plan.types_only = data.types_only;
    plan.names = data.attributes;
    schema::Schema* schema = context.store ? context.store->schema() : nullptr;
    ldap_resolve_filter_oids(*root, schema);
    if (schema != nullptr) root = ldap_filter_without_undefined(std::move(root), filter_test_undefined, schema);
    filter.root = std::move(root);
    filter.text = data.filter;
  }
  if (!step.replaced && !rights_changed) return true;
  base_rights = rights(context.user, plan.base);
  if ((base_rights & kRightSearch) == 0) {
    outcome.code = kLdapInsufficientAccessRights;
    outcome.message = text_of("You do not have search access to dn=%s", plan.base);
    foundation::log_debug("SHELL: %s", outcome.message.c_str());
    return false;
  }
  return true;
}

// One entry on its way to the client, with the caller's rights on it.
struct Found {
  std::string dn;
  std::optional<store::Entry> entry;  // nothing: read from the store when sent
  int rights = 0;
};

// The steps of one search request, in the order run() takes them; each
// step that ends the request leaves its answer in `outcome_` and says false.
class SearchRun {
 public:
  SearchRun(SearchContext& context, const LdapMessage& request, const SearchSink& sink);
  SearchRun(const SearchRun&) = delete;
  SearchRun& operator=(const SearchRun&) = delete;
  SearchOutcome run();

 private:
  bool read_request();
  bool check_base_rights();
  bool prepare_filter_and_attributes();
  bool read_controls();
  void add_sort_response();
  bool resume_paged();
  bool query_store();
  store::SearchAdmission admit(std::string_view dn);
  bool want_entry() const;
  bool stream(store::SearchMatch& match);
  bool collect(store::SearchMatch& match);
  void order_and_window();
  void window_list_view();
  void page();
  void send_entries();
  bool send(Found& found);
  void finish();

  bool sent_enough() const;
  bool out_of_time();

  SearchContext& context_;
  const LdapMessage& request_;
  const SearchSink& sink_;
  SearchOutcome outcome_;
  const char* who_;
  Clock::time_point started_;
  std::int64_t now_ = 0;
  const RequestControls& controls_;
  Plan plan_;
  int base_rights_ = 0;
  int base_hidden_ = 0;
  FilterDecodeResult filter_;
  int filter_hidden_ = -1;  // the highest hidden level the filter tests; -1: not yet known
  schema::Schema* schema_ = nullptr;
  AttributeSelection selection_;
  std::vector<SortKey> sort_keys_;
  int sort_result_ = kSortSuccess;
  bool sorting_ = false;
  bool paged_ = false;
  bool streaming_ = false;
  std::uint64_t paged_digest_ = 0;
  std::optional<PagedCursor> resumed_;
  // What the store found when it is ordered or windowed before sending, and
  // the part of it to send.
  std::vector<Found> found_;
  std::size_t start_ = 0;
  std::size_t finish_ = 0;
  std::size_t matched_ = 0;  // entries the store offered that the caller may see
  int number_ = 0;           // entries sent or tried, for the log lines
  bool size_exceeded_ = false;
  bool time_exceeded_ = false;
  bool peer_gone_ = false;
};

const RequestControls& no_controls() {
  static const RequestControls kNone;
  return kNone;
}

}  // namespace

SearchStore* ldap_install_search_store(SearchStore* store) { return installed_store.exchange(store); }
SearchStore* ldap_search_store() { return installed_store.load(); }

schema::Schema* BankSearchStore::schema() { return &bank_.schema(); }

store::SearchResult BankSearchStore::search(store::DATA_SPEED& speed, std::string_view base,
                                            const store::SearchOptions& options, store::FilterNode& filter,
                                            const store::SearchVisitor& visitor) {
  return bank_.search(&speed, base, options, filter, visitor);
}

std::optional<store::Entry> BankSearchStore::read_entry(store::DATA_SPEED& speed, std::string_view dn) {
  return bank_.read_entry(&speed, dn);
}

void BankSearchStore::add_computed_attributes(std::string_view dn, store::Entry& entry) {
  if (!entry.dn) entry.dn = std::string(dn);
  store::add_computed_attributes(bank_.schema(), entry, bank_.access().has_children(dn));
}

bool BankSearchStore::entry_exists(store::DATA_SPEED& speed, std::string_view dn) {
  return bank_.read_entry(&speed, dn).has_value();
}

std::optional<std::string> BankSearchStore::default_base() { return bank_.default_naming_context(); }

store::StoreResult BankSearchStore::refresh_entry_ttl(store::DATA_SPEED& speed, std::string_view dn,
                                                      const UserRecord* user, std::string_view operation_context) {
  store::Entry change;
  change.dn = std::string(dn);
  store::db_entry_add_text(change, store::kTagReplace, "entryTtl", "");
  std::optional<std::string> name;
  if (user != nullptr && !user->name.empty()) name = user->name;
  return bank_.modify(&speed, dn, std::move(change), name, operation_context);
}

SearchRun::SearchRun(SearchContext& context, const LdapMessage& request, const SearchSink& sink)
    : context_(context),
      request_(request),
      sink_(sink),
      who_(context.identity.c_str()),
      started_(Clock::now()),
      now_(context.now != 0 ? context.now : foundation::time_now().instant),
      controls_(context.controls ? *context.controls : no_controls()) {
  outcome_.message = "Server SearchRequest Error";
}

SearchOutcome SearchRun::run() {
  if (!read_request() || !check_base_rights() || !prepare_filter_and_attributes() || !read_controls()) {
    return std::move(outcome_);
  }
  if (paged_ && !controls_.paged.cookie.empty()) {
    if (!resume_paged()) return std::move(outcome_);
  } else {
    if (!query_store()) return std::move(outcome_);
    outcome_.code = kLdapSuccess;
    outcome_.message.clear();
    add_sort_response();
    if (!streaming_) order_and_window();
  }
  send_entries();
  finish();
  return std::move(outcome_);
}

// ---- The request ----
bool SearchRun::read_request() {
  const LdapMessage& request = request_;
  if (!request.has_string(0) || request.kind(1) != kBerKindNumber || request.kind(2) != kBerKindNumber ||
      request.kind(3) != kBerKindNumber || request.kind(4) != kBerKindNumber || request.kind(5) != kBerKindNumber) {
    outcome_.code = kLdapProtocolError;
    outcome_.message = "Malformed SearchRequest";
    return false;
  }
  if (controls_.sort_requested && controls_.sort_keys.size() > kMostSortKeys) {
    outcome_.code = kLdapUnwillingToPerform;
    outcome_.message = "Too many sort keys";
    outcome_.controls.emplace_back(std::string(kLdapControlSortResponse), false);
    outcome_.controls.back().value = ldap_encode_sort_response(kSortUnwilling);
    return false;
  }
  plan_.base = std::string(request.string(0));
  plan_.scope = static_cast<int>(request.number(1));
  plan_.deref = static_cast<int>(request.number(2));
  plan_.size_limit = clamp_int(request.number(3));
  plan_.time_limit = clamp_int(request.number(4));
  plan_.types_only = request.number(5) != 0;
  if (request.number(1) > 2 || request.number(2) > 3) {
    outcome_.code = kLdapProtocolError;
    outcome_.message = "Malformed SearchRequest: scope or alias dereferencing out of range";
    return false;
  }
  if (plan_.base.empty()) {
    if (plan_.scope == store::kScopeBase) {
      plan_.base = std::string(kSearchRootDse);
    } else if (context_.store) {
      plan_.base = context_.store->default_base().value_or("");
    }
  }
  plan_.root_dse = equals_ignore_case(plan_.base, kSearchRootDse);
  return true;
}

// ---- Rights on the base ----
bool SearchRun::check_base_rights() {
  base_rights_ = rights(context_.user, plan_.base);
  // The RootDSE describes the server, not the directory: clients read it
  // before they bind to learn what they may ask for (RFC 4512 5.1), so it
  // is never refused.
  // Nor is the subschema entry it names, read by the same clients.
  const bool subschema = store::dn_equal(plan_.base, schema::kSubschemaDn);
  if ((base_rights_ & kRightSearch) == 0 && !((plan_.root_dse || subschema) && plan_.scope == store::kScopeBase)) {
    outcome_.code = kLdapInsufficientAccessRights;
    outcome_.message = text_of("You do not have search access to dn=%s", plan_.base);
    foundation::log_debug("NLDAP:%s: You do not have search access to dn=%s", who_, plan_.base.c_str());
    return false;
  }
  base_hidden_ = hidden_level(base_rights_);
  return true;
}

// ---- Filter and attributes ----
bool SearchRun::prepare_filter_and_attributes() {
  const BerElement* filter_element = request_.at(6);
  const BerList* attribute_list = request_.list(7);
  if (filter_element == nullptr) {
    outcome_.code = kLdapProtocolError;
    outcome_.message = "No Filter String Created??";
    return false;
  }
  filter_ = ldap_decode_filter(*filter_element);
  if (!filter_.root) {
    // RFC 4511 4.1.1: a request that does not decode is a protocol error.
    outcome_.code = kLdapProtocolError;
    outcome_.message = "No Filter String Created?? (" + filter_.error + ")";
    return false;
  }
  if (attribute_list == nullptr) {
    outcome_.code = kLdapProtocolError;
    outcome_.message = "No Attributes??";
    return false;
  }
  plan_.names = attribute_list->values();
  schema_ = context_.store ? context_.store->schema() : nullptr;
  ldap_resolve_filter_oids(*filter_.root, schema_);
  if (schema_ != nullptr) {
    filter_.root = ldap_filter_without_undefined(std::move(filter_.root), filter_test_undefined, schema_);
  }
  if (!search_shell_step(context_, plan_, filter_, base_rights_, outcome_)) return false;
  base_hidden_ = hidden_level(base_rights_);
  plan_.root_dse = equals_ignore_case(plan_.base, kSearchRootDse);
  selection_ = ldap_select_attributes(plan_.names, schema_, base_hidden_, context_.identity);
  foundation::log_debug("NLDAP:%s: Search (dn='%s') (attrib_only=%d) (attrib=%d) (scope=%d)", who_,
                        plan_.base.c_str(), plan_.types_only ? 1 : 0, static_cast<int>(plan_.names.size()),
                        plan_.scope);
  foundation::log_debug("NLDAP:%s: Filter='%s'", who_, filter_.text.c_str());
  return true;
}

// ---- Controls ----
bool SearchRun::read_controls() {
  sort_keys_ = controls_.sort_keys;
  if (controls_.sort_requested) {
    sort_result_ = ldap_resolve_sort_keys(sort_keys_, schema_, base_hidden_);
    if (sort_result_ != kSortSuccess && controls_.sort_critical) {
      // RFC 2891 1.2: a critical sort that cannot be done fails the search.
      outcome_.code = kLdapUnavailableCriticalExtension;
      outcome_.message = "Sort key names an unknown attribute";
      outcome_.controls.emplace_back(std::string(kLdapControlSortResponse), false);
      outcome_.controls.back().value = ldap_encode_sort_response(sort_result_);
      return false;
    }
  }
  sorting_ = controls_.sort_requested && sort_result_ == kSortSuccess;
  paged_ = controls_.paged_requested;
  if (paged_ && controls_.list_view_requested) {
    outcome_.code = kLdapUnwillingToPerform;
    outcome_.message = "Paged results cannot be combined with a virtual list view";
    return false;
  }
  streaming_ = !sorting_ && !paged_ && !controls_.list_view_requested;
  if (paged_) {
    PagedSearchShape shape;
    shape.base = plan_.base;
    shape.scope = plan_.scope;
    shape.deref = plan_.deref;
    shape.size_limit = plan_.size_limit;
    shape.types_only = plan_.types_only;
    shape.filter = filter_.root.get();
    shape.attributes = &plan_.names;
    shape.sort_keys = controls_.sort_requested ? &controls_.sort_keys : nullptr;
    paged_digest_ = ldap_paged_digest(shape);
  }
  return true;
}

// The sort result goes with every answer that found entries, also when no
// key could be used (16, for a search that was not critical).
void SearchRun::add_sort_response() {
  if (!controls_.sort_requested) return;
  outcome_.controls.emplace_back(std::string(kLdapControlSortResponse), false);
  outcome_.controls.back().value = ldap_encode_sort_response(sort_result_);
}

// ---- The store ----
// The base's rights let the search start; each entry shows only what the
// caller may search there. A filter that tested a field hidden from the
// caller on that entry must not reveal the entry through its match.
store::SearchAdmission SearchRun::admit(std::string_view dn) {
  // The store resolves the filter's fields when its search starts, so the
  // level they need is known from the first candidate on.
  if (filter_hidden_ < 0) filter_hidden_ = filter_hidden_level(filter_.root.get());
  // The server's own descriptions (the RootDSE, the subschema entry read
  // at its base) are shown under the base's rights.
  const bool is_root = equals_ignore_case(dn, kSearchRootDse) ||
                       (plan_.scope == store::kScopeBase && store::dn_equal(dn, schema::kSubschemaDn));
  const int entry_rights = is_root ? base_rights_ : rights(context_.user, dn);
  if ((entry_rights & kRightSearch) == 0 && !is_root) return {false, false, 0};
  if (shell_search_disabled(context_.shell, dn)) return {false, false, 0};
  const int level = hidden_level(entry_rights);
  if (level < store::kSeesAllHidden && level < base_hidden_ && filter_hidden_ > level) return {false, false, 0};
  return {true, want_entry(), entry_rights};
}

// A paged search reads only the entries of its first page now; the rest
// are read page by page.
bool SearchRun::want_entry() const {
  if (!paged_ || sorting_) return true;
  return matched_ < controls_.paged.size;
}

bool SearchRun::sent_enough() const {
  return plan_.size_limit > 0 && matched_ >= static_cast<std::size_t>(plan_.size_limit);
}

bool SearchRun::out_of_time() {
  if (plan_.time_limit > 0 && Clock::now() - started_ > std::chrono::seconds(plan_.time_limit)) {
    time_exceeded_ = true;
  }
  return time_exceeded_;
}

bool SearchRun::stream(store::SearchMatch& match) {
  if (sent_enough()) {
    size_exceeded_ = true;
    return false;
  }
  ++matched_;
  Found found{std::move(match.dn), std::move(match.entry), match.tag};
  if (out_of_time()) return false;
  return send(found) || !peer_gone_;
}

bool SearchRun::collect(store::SearchMatch& match) {
  // Without a sort, one more than the limit tells "exactly the limit" from
  // "more"; a sort needs every match, since the limit cuts the sorted list.
  if (!sorting_ && plan_.size_limit > 0 && matched_ > static_cast<std::size_t>(plan_.size_limit)) return false;
  ++matched_;
  Found found{std::move(match.dn), std::move(match.entry), match.tag};
  if (found.entry && !equals_ignore_case(found.dn, kSearchRootDse) && schema_ != nullptr &&
      !selection_.all_user && !selection_.all_operational) {
    // Only what the body sends and the sort reads is held until it is sent.
    std::erase_if(found.entry->attributes, [&](const store::EntryAttribute& attribute) {
      const schema::SchemaField* field = schema_->resolve_field(attribute.name);
      if (field == nullptr) return true;
      for (const RequestedAttribute& named : selection_.named) {
        if (named.field == field) return false;
      }
      for (const SortKey& key : sort_keys_) {
        if (key.field == field) return false;
      }
      return true;
    });
  }
  found_.push_back(std::move(found));
  return true;
}

bool SearchRun::query_store() {
  SearchStore* store = context_.store;
  // The RootDSE comes from the connection layer when it describes it (it
  // adds what only it knows, the extended operations); else from the store.
  auto offer_root = [&]() {
    store::SearchMatch match;
    match.dn = std::string(kSearchRootDse);
    match.entry = context_.root_dse();
    match.tag = base_rights_;
    if (streaming_) {
      stream(match);
    } else {
      collect(match);
    }
  };
  if (plan_.root_dse && context_.root_dse) {
    offer_root();
    return true;
  }
  if (store == nullptr || context_.speed == nullptr) {
    outcome_.code = kLdapUnavailable;
    outcome_.message = "The directory is not loaded";
    return false;
  }
  store::SearchOptions options;
  options.scope = plan_.scope;
  options.deref = plan_.deref;
  options.size_limit = 0;  // counted here, over the entries the caller may see
  options.time_limit = plan_.time_limit;
  options.hidden_level = base_hidden_;
  store::SearchVisitor visitor;
  visitor.admit = [this](std::string_view dn) { return admit(dn); };
  visitor.visit = [this](store::SearchMatch& match) { return streaming_ ? stream(match) : collect(match); };
  store::SearchResult found = store->search(*context_.speed, plan_.base, options, *filter_.root, visitor);
  foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send Response - (%d) {basedn='%s'}", who_,
                        static_cast<int>(matched_), plan_.base.c_str());
  if (found.code != kLdapSuccess) {
    if (plan_.root_dse && context_.root_dse) {
      offer_root();
      return true;
    }
    outcome_.code = found.code;
    outcome_.message = found.message;
    if (found.code == kLdapNoSuchObject) outcome_.matched_dn = matched_dn(context_, plan_.base);
    if (found.code == kLdapReferral && !context_.speed->referrals.empty()) {
      outcome_.referrals = context_.speed->referrals.front();
    }
    return false;
  }
  if (found.time_limit_reached) time_exceeded_ = true;
  return true;
}

// ---- Sort, limit, window, page ----
void SearchRun::order_and_window() {
  if (sorting_ && found_.size() > 1) {
    std::vector<SortItem> items;
    items.reserve(found_.size());
    for (const Found& found : found_) {
      items.push_back({found.dn, found.entry ? &*found.entry : nullptr, hidden_level(found.rights)});
    }
    std::vector<std::size_t> order = ldap_sort_order(items, sort_keys_, schema_);
    std::vector<Found> sorted;
    sorted.reserve(found_.size());
    for (std::size_t i : order) sorted.push_back(std::move(found_[i]));
    found_ = std::move(sorted);
  }
  start_ = 0;
  finish_ = found_.size();
  if (controls_.list_view_requested) {
    window_list_view();
  } else if (paged_) {
    page();
  } else if (plan_.size_limit > 0 && finish_ > static_cast<std::size_t>(plan_.size_limit)) {
    finish_ = static_cast<std::size_t>(plan_.size_limit);
    size_exceeded_ = true;
  }
}

void SearchRun::window_list_view() {
  const LdapListViewRequest& view = controls_.list_view;
  const std::size_t total = found_.size();
  ListViewWindow window;
  if (!sorting_) {
    window = ldap_list_view_unsorted(total);
    foundation::log_debug(
        "NLDAP:%s: SEARCH_RESPONCE: ListView - Sort Control Missing (Start=%d  Finish=%d  Total=%d) (%s)", who_, 0,
        static_cast<int>(total), static_cast<int>(total), view.assertion_value.c_str());
  } else {
    std::size_t value_index = 0;
    if (!view.by_offset && !sort_keys_.empty()) {
      std::vector<SortItem> items;
      items.reserve(total);
      for (const Found& found : found_) {
        items.push_back({found.dn, found.entry ? &*found.entry : nullptr, hidden_level(found.rights)});
      }
      value_index = ldap_greater_or_equal_position(items, sort_keys_.front(), view.assertion_value, schema_);
    }
    window = ldap_list_view_window(view, total, value_index);
    foundation::log_debug(window.result == kListViewSuccess
                              ? "NLDAP:%s: SEARCH_RESPONCE: ListView - Start=%d  Finish=%d  Total=%d (%s)"
                              : "NLDAP:%s: SEARCH_RESPONCE: ListView - Offset Range Error (Start=%d  Finish=%d  "
                                "Total=%d) (%s)",
                          who_, static_cast<int>(window.start),
                          static_cast<int>(std::min<std::int64_t>(window.log_finish, INT_MAX)),
                          static_cast<int>(total), view.assertion_value.c_str());
  }
  start_ = window.start;
  finish_ = window.finish;
  outcome_.controls.emplace_back(std::string(kLdapControlListViewResponse), false);
  outcome_.controls.back().value = ldap_list_view_response_value(window, total);
  if (plan_.size_limit > 0 && finish_ - start_ > static_cast<std::size_t>(plan_.size_limit)) {
    finish_ = start_ + static_cast<std::size_t>(plan_.size_limit);
    size_exceeded_ = true;
  }
}

// The first page of a paged search: its entries are sent from what the
// store handed over, the rest waits in a cursor.
void SearchRun::page() {
  // RFC 2696: the size limit bounds the whole paged search, not one page.
  std::size_t total = found_.size();
  bool cut = false;
  if (plan_.size_limit > 0 && total > static_cast<std::size_t>(plan_.size_limit)) {
    total = static_cast<std::size_t>(plan_.size_limit);
    cut = true;
  }
  const std::uint32_t estimate = static_cast<std::uint32_t>(std::min<std::size_t>(total, UINT32_MAX));
  const std::size_t page_size = controls_.paged.size;
  finish_ = std::min(total, page_size);
  std::string cookie;
  // Page size 0 ends the search at once (RFC 2696 3).
  if (page_size != 0 && finish_ < total && context_.cursors != nullptr) {
    PagedCursor cursor;
    cursor.digest = paged_digest_;
    cursor.user = context_.user;
    cursor.user_hold = context_.shell_user ? std::shared_ptr<const void>(context_.shell_user) : context_.user_hold;
    cursor.size_estimate = estimate;
    cursor.size_exceeded = cut;
    cursor.message_id = context_.message_id;
    cursor.items.reserve(total - finish_);
    for (std::size_t i = finish_; i < total; ++i) cursor.items.push_back({std::move(found_[i].dn), found_[i].rights});
    cookie = context_.cursors->keep(std::move(cursor));
  } else {
    // Limit reached is only told once the last page is out.
    size_exceeded_ = cut;
  }
  outcome_.controls.emplace_back(std::string(kLdapControlPagedResults), false);
  outcome_.controls.back().value = ldap_encode_paged_response(estimate, cookie);
}

// A later page: the entries come from the cursor, read one by one.
bool SearchRun::resume_paged() {
  PagedCursor cursor;
  PagedCursors::Taken taken = context_.cursors ? context_.cursors->take(controls_.paged.cookie, paged_digest_, cursor)
                                               : PagedCursors::Taken::kUnknown;
  if (taken != PagedCursors::Taken::kFound || cursor.user != static_cast<const void*>(context_.user)) {
    outcome_.code = kLdapUnwillingToPerform;
    outcome_.message = "paged results cookie is invalid";
    outcome_.controls.clear();
    return false;
  }
  outcome_.code = kLdapSuccess;
  outcome_.message.clear();
  add_sort_response();
  // Page size 0 ends the search (RFC 2696 3): nothing more is sent.
  const std::size_t left = cursor.items.size() - cursor.next;
  const std::size_t count = std::min<std::size_t>(left, controls_.paged.size);
  for (std::size_t i = cursor.next; i < cursor.next + count; ++i) {
    found_.push_back({std::move(cursor.items[i].dn), std::nullopt, cursor.items[i].rights});
  }
  cursor.next += count;
  start_ = 0;
  finish_ = found_.size();
  matched_ = found_.size();
  std::string cookie;
  if (controls_.paged.size != 0 && cursor.next < cursor.items.size()) {
    cursor.message_id = context_.message_id;
    const std::uint32_t estimate = cursor.size_estimate;
    cookie = context_.cursors->keep(std::move(cursor));
    outcome_.controls.emplace_back(std::string(kLdapControlPagedResults), false);
    outcome_.controls.back().value = ldap_encode_paged_response(estimate, cookie);
  } else {
    size_exceeded_ = cursor.size_exceeded;
    outcome_.controls.emplace_back(std::string(kLdapControlPagedResults), false);
    outcome_.controls.back().value = ldap_encode_paged_response(cursor.size_estimate, "");
  }
  return true;
}

// ---- Entries ----
void SearchRun::send_entries() {
  for (std::size_t i = start_; i < finish_ && i < found_.size() && !peer_gone_; ++i) {
    if (out_of_time()) break;
    send(found_[i]);
  }
}

// Sends one entry; false when it was not sent (gone, or the peer is).
bool SearchRun::send(Found& found) {
  const std::string& dn = found.dn;
  ++number_;
  if (number_ <= 10) {
    foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send - %d - (%s)", who_, number_, dn.c_str());
  } else if (number_ == 11) {
    foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send - %d - (%s) ...", who_, number_, dn.c_str());
  }
  const bool is_root = equals_ignore_case(dn, kSearchRootDse);
  SearchStore* store = context_.store;
  // A refresh is a change of the entry: a caller who may only read it
  // must not be able to keep it alive by searching.
  if (selection_.wants_entry_ttl && store != nullptr && !is_root &&
      (found.rights & kRightModify) == kRightModify && dynamic_entries().subtree_of(dn)) {
    store::StoreResult refreshed = store->refresh_entry_ttl(*context_.speed, dn, context_.user, context_.operation_context);
    if (!refreshed.ok()) {
      foundation::log_error("Failed to update 'entryTtl' on '%s' {%s}", dn.c_str(), refreshed.message.c_str());
    } else {
      found.entry.reset();  // read again: the refresh gave it a new expiry
    }
  }
  if (!found.entry && store != nullptr && context_.speed != nullptr) found.entry = store->read_entry(*context_.speed, dn);
  if (!found.entry) {
    foundation::log_error("Failed to get {dn='%s'} For SearchRequest", dn.c_str());
    return false;
  }
  if (store != nullptr && (selection_.all_operational || !selection_.named.empty())) {
    store->add_computed_attributes(dn, *found.entry);
  }
  EntryBodyOptions body_options;
  body_options.hidden_level = hidden_level(found.rights);
  body_options.types_only = plan_.types_only;
  body_options.now = now_;
  body_options.root_dse = is_root;
  BerBuffer body = ldap_build_entry_body(dn, *found.entry, selection_, schema_, body_options);
  found.entry.reset();  // sent: only one encoded entry is held at a time
  if (sink_.entry && !sink_.entry(body)) {
    peer_gone_ = true;
    return false;
  }
  ++outcome_.entries_sent;
  return true;
}

// ---- Referrals ----
void SearchRun::finish() {
  if (context_.protocol_version >= 3 && context_.speed != nullptr && !context_.speed->referrals.empty()) {
    const auto& lists = context_.speed->referrals;
    if (matched_ > 0 || lists.size() > 1) {
      for (const std::vector<std::string>& urls : lists) {
        if (sink_.reference) sink_.reference(urls);
      }
    } else {
      outcome_.code = kLdapReferral;
      outcome_.message = "LDAP Referral";
      outcome_.referrals = lists.front();
      return;
    }
  }
  if (time_exceeded_) {
    outcome_.code = kLdapTimeLimitExceeded;
    outcome_.message = "Time limit exceeded";
  } else if (size_exceeded_) {
    outcome_.code = kLdapSizeLimitExceeded;
    outcome_.message = "Size limit exceeded";
  }
}

SearchOutcome search_request(SearchContext& context, const LdapMessage& request, const SearchSink& sink) {
  SearchRun run(context, request, sink);
  return run.run();
}

void ldap_search(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  SearchContext context;
  context.store = ldap_search_store();
  // The session's reference keeps the bank alive for the whole request.
  std::shared_ptr<LdapShared> shared = session.shared;
  std::unique_ptr<BankSearchStore> owned;
  if (context.store == nullptr && shared && shared->bank && shared->bank->ready()) {
    owned = std::make_unique<BankSearchStore>(*shared->bank);
    context.store = owned.get();
  }
  context.speed = session.speed.get();
  context.user = session.rights.get();
  context.user_hold = session.rights;
  context.protocol_version = session.protocol_version == 0 ? 3 : session.protocol_version;
  context.operation_context = session.operation_context;
  context.identity = connection.identity;
  context.controls = &session.request;
  context.cursors = session.paged_cursors.get();
  context.message_id = request.id;
  context.shell = ldap_shell_site(connection, session);
  context.root_dse = [&session]() {
    store::Entry entry;
    entry.dn = std::string(kSearchRootDse);
    for (const RootDseAttribute& attribute : ldap_root_dse(session)) {
      for (const std::string& value : attribute.values) {
        store::db_entry_add_text(entry, store::kTagAdd, attribute.name, value);
      }
    }
    return entry;
  };
  // Referral lists are per request: one search's must not reach the next.
  if (context.speed) context.speed->referrals.clear();
  SearchSink sink;
  sink.entry = [&](const BerBuffer& body) { return ldap_send_entry(session, body, request.id) == 0; };
  sink.reference = [&](const std::vector<std::string>& urls) {
    return ldap_send_reference(session, urls, request.id) == 0;
  };
  // The entries and the result go out in as few sends as fit: one for a
  // small answer, sends of about 16 KiB for a long one.
  {
    LdapOutputHold gather(session);
    SearchOutcome outcome = search_request(context, request, sink);
    ldap_send_result_controls(session, kLdapSearchResultDone, outcome.code, outcome.matched_dn, request.id,
                              outcome.message, outcome.referrals, outcome.controls);
    if (outcome.close_connection) session.control->stop.store(1);
  }
}

}  // namespace kestrune::ldap
