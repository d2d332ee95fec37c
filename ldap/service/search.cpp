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
#include "store/data_bank.h"
#include "store/dn.h"

namespace kestrune::ldap {

namespace {

using foundation::equals_ignore_case;
using Clock = std::chrono::steady_clock;

std::atomic<SearchStore*> installed_store{nullptr};

std::string text_of(const char* format, std::string_view a) {
  char buffer[700];
  std::string copy(a.substr(0, 500));
  std::snprintf(buffer, sizeof buffer, format, copy.c_str());
  return buffer;
}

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
  std::string_view ancestor = store::dn_parent(*normal);
  std::string held = std::string(ancestor);
  while (!held.empty()) {
    if (context.store->entry_exists(*context.speed, held)) return held;
    held = std::string(store::dn_parent(held));
  }
  return "";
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

}  // namespace

SearchStore* ldap_install_search_store(SearchStore* store) { return installed_store.exchange(store); }
SearchStore* ldap_search_store() { return installed_store.load(); }

schema::Schema* BankSearchStore::schema() { return &bank_.schema(); }

store::SearchResult BankSearchStore::search(store::DATA_SPEED& speed, std::string_view base,
                                            const store::SearchOptions& options, store::FilterNode& filter) {
  return bank_.search(&speed, base, options, filter);
}

std::optional<store::Entry> BankSearchStore::read_entry(store::DATA_SPEED& speed, std::string_view dn) {
  return bank_.read_entry(&speed, dn);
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

SearchOutcome search_request(SearchContext& context, const LdapMessage& request, const SearchSink& sink) {
  SearchOutcome outcome;
  outcome.message = "Server SearchRequest Error";
  const char* who = context.identity.c_str();
  const auto started = Clock::now();
  const std::int64_t now = context.now != 0 ? context.now : foundation::time_now().instant;
  static const RequestControls kNoControls;
  const RequestControls& controls = context.controls ? *context.controls : kNoControls;

  // ---- The request ----
  Plan plan;
  const BerElement* filter_element = request.at(6);
  const BerList* attribute_list = request.list(7);
  if (!request.has_string(0) || request.kind(1) != kBerKindNumber || request.kind(2) != kBerKindNumber ||
      request.kind(3) != kBerKindNumber || request.kind(4) != kBerKindNumber || request.kind(5) != kBerKindNumber) {
    outcome.code = kLdapProtocolError;
    outcome.message = "Malformed SearchRequest";
    return outcome;
  }
  if (controls.sort_requested && controls.sort_keys.size() > kMostSortKeys) {
    outcome.code = kLdapUnwillingToPerform;
    outcome.message = "Too many sort keys";
    outcome.controls.emplace_back(std::string(kLdapControlSortResponse), false);
    outcome.controls.back().value = ldap_encode_sort_response(kSortUnwilling);
    return outcome;
  }
  plan.base = std::string(request.string(0));
  plan.scope = static_cast<int>(request.number(1));
  plan.deref = static_cast<int>(request.number(2));
  plan.size_limit = clamp_int(request.number(3));
  plan.time_limit = clamp_int(request.number(4));
  plan.types_only = request.number(5) != 0;
  if (request.number(1) > 2 || request.number(2) > 3) {
    outcome.code = kLdapProtocolError;
    outcome.message = "Malformed SearchRequest: scope or alias dereferencing out of range";
    return outcome;
  }
  if (plan.base.empty()) {
    if (plan.scope == store::kScopeBase) {
      plan.base = std::string(kSearchRootDse);
    } else if (context.store) {
      plan.base = context.store->default_base().value_or("");
    }
  }
  const bool root_dse = equals_ignore_case(plan.base, kSearchRootDse);

  // ---- Rights on the base ----
  int base_rights = rights(context.user, plan.base);
  // The RootDSE describes the server, not the directory: clients read it
  // before they bind to learn what they may ask for (RFC 4512 5.1), so it
  // is never refused.
  if ((base_rights & kRightSearch) == 0 && !(root_dse && plan.scope == store::kScopeBase)) {
    outcome.code = kLdapInsufficientAccessRights;
    outcome.message = text_of("You do not have search access to dn=%s", plan.base);
    foundation::log_debug("NLDAP:%s: You do not have search access to dn=%s", who, plan.base.c_str());
    return outcome;
  }
  int base_hidden = hidden_level(base_rights);

  // ---- Filter and attributes ----
  if (filter_element == nullptr) {
    outcome.code = kLdapProtocolError;
    outcome.message = "No Filter String Created??";
    return outcome;
  }
  FilterDecodeResult filter = ldap_decode_filter(*filter_element);
  if (!filter.root) {
    // RFC 4511 4.1.1: a request that does not decode is a protocol error.
    outcome.code = kLdapProtocolError;
    outcome.message = "No Filter String Created?? (" + filter.error + ")";
    return outcome;
  }
  if (attribute_list == nullptr) {
    outcome.code = kLdapProtocolError;
    outcome.message = "No Attributes??";
    return outcome;
  }
  plan.names = attribute_list->values();
  schema::Schema* schema = context.store ? context.store->schema() : nullptr;
  ldap_resolve_filter_oids(*filter.root, schema);
  if (schema != nullptr) {
    filter.root = ldap_filter_without_undefined(std::move(filter.root), filter_test_undefined, schema);
  }
  if (!search_shell_step(context, plan, filter, base_rights, outcome)) return outcome;
  base_hidden = hidden_level(base_rights);
  AttributeSelection selection = ldap_select_attributes(plan.names, schema, base_hidden, context.identity);

  foundation::log_debug("NLDAP:%s: Search (dn='%s') (attrib_only=%d) (attrib=%d) (scope=%d)", who, plan.base.c_str(),
                        plan.types_only ? 1 : 0, static_cast<int>(plan.names.size()), plan.scope);
  foundation::log_debug("NLDAP:%s: Filter='%s'", who, filter.text.c_str());

  // ---- Controls ----
  std::vector<SortKey> sort_keys = controls.sort_keys;
  int sort_result = kSortSuccess;
  if (controls.sort_requested) {
    sort_result = ldap_resolve_sort_keys(sort_keys, schema, base_hidden);
    if (sort_result != kSortSuccess && controls.sort_critical) {
      // RFC 2891 1.2: a critical sort that cannot be done fails the search.
      outcome.code = kLdapUnavailableCriticalExtension;
      outcome.message = "Sort key names an unknown attribute";
      outcome.controls.emplace_back(std::string(kLdapControlSortResponse), false);
      outcome.controls.back().value = ldap_encode_sort_response(sort_result);
      return outcome;
    }
  }
  const bool sorting = controls.sort_requested && sort_result == kSortSuccess;
  const bool paged = controls.paged_requested;
  if (paged && controls.list_view_requested) {
    outcome.code = kLdapUnwillingToPerform;
    outcome.message = "Paged results cannot be combined with a virtual list view";
    return outcome;
  }

  // ---- The store ----
  SearchStore* store = context.store;
  store::Entry fallback_root;
  std::vector<std::string> dns;
  bool time_exceeded = false;
  // The RootDSE comes from the connection layer when it describes it (it
  // adds what only it knows, the extended operations); else from the store.
  if (root_dse && context.root_dse) {
    fallback_root = context.root_dse();
    dns.push_back(std::string(kSearchRootDse));
  } else if (store == nullptr || context.speed == nullptr) {
    if (!root_dse || !context.root_dse) {
      outcome.code = kLdapUnavailable;
      outcome.message = "The directory is not loaded";
      return outcome;
    }
    fallback_root = context.root_dse();
    dns.push_back(std::string(kSearchRootDse));
  } else {
    store::SearchOptions options;
    options.scope = plan.scope;
    options.deref = plan.deref;
    // One more than the limit tells "exactly the limit" from "more"; a sort
    // needs every match, since the limit cuts the sorted list.
    options.size_limit = (sorting || plan.size_limit <= 0 || plan.size_limit == INT_MAX) ? 0 : plan.size_limit + 1;
    options.time_limit = plan.time_limit;
    options.hidden_level = base_hidden;
    store::SearchResult found = store->search(*context.speed, plan.base, options, *filter.root);
    foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send Response - (%d) {basedn='%s'}", who,
                          static_cast<int>(found.dns.size()), plan.base.c_str());
    if (found.code != kLdapSuccess) {
      if (root_dse && context.root_dse) {
        fallback_root = context.root_dse();
        dns.push_back(std::string(kSearchRootDse));
      } else {
        outcome.code = found.code;
        outcome.message = found.message;
        if (found.code == kLdapNoSuchObject) outcome.matched_dn = matched_dn(context, plan.base);
        if (found.code == kLdapReferral && !context.speed->referrals.empty()) {
          outcome.referrals = context.speed->referrals.front();
        }
        return outcome;
      }
    } else {
      dns = std::move(found.dns);
      time_exceeded = found.time_limit_reached;
    }
  }
  outcome.code = kLdapSuccess;
  outcome.message.clear();

  // ---- Rights per entry ----
  // The base's rights let the search start; each entry shows only what the
  // caller may search there. A filter that tested a field hidden from the
  // caller on that entry must not reveal the entry through its match.
  const int filter_hidden = filter_hidden_level(filter.root.get());
  std::vector<int> entry_hidden;
  {
    std::vector<std::string> kept;
    kept.reserve(dns.size());
    for (std::string& dn : dns) {
      const bool is_root = equals_ignore_case(dn, kSearchRootDse);
      const int entry_rights = is_root ? base_rights : rights(context.user, dn);
      if ((entry_rights & kRightSearch) == 0 && !is_root) continue;
      if (shell_search_disabled(context.shell, dn)) continue;
      const int level = hidden_level(entry_rights);
      if (level < store::kSeesAllHidden && level < base_hidden && filter_hidden > level) continue;
      kept.push_back(std::move(dn));
    }
    dns = std::move(kept);
  }

  auto fetch = [&](std::string_view dn) -> std::optional<store::Entry> {
    if (!fallback_root.attributes.empty() && equals_ignore_case(dn, kSearchRootDse)) return fallback_root;
    if (store == nullptr || context.speed == nullptr) return std::nullopt;
    return store->read_entry(*context.speed, dn);
  };

  // ---- Sort, limit, window, page ----
  if (controls.sort_requested) {
    if (sorting && dns.size() > 1) ldap_sort_dns(dns, sort_keys, schema, fetch);
    outcome.controls.emplace_back(std::string(kLdapControlSortResponse), false);
    outcome.controls.back().value = ldap_encode_sort_response(sort_result);
  }
  bool size_exceeded = false;
  auto cut = [&](std::size_t& finish, std::size_t start) {
    if (plan.size_limit > 0 && finish - start > static_cast<std::size_t>(plan.size_limit)) {
      finish = start + static_cast<std::size_t>(plan.size_limit);
      size_exceeded = true;
    }
  };
  std::size_t start = 0;
  std::size_t finish = dns.size();
  if (controls.list_view_requested) {
    const LdapListViewRequest& view = controls.list_view;
    ListViewWindow window;
    if (!sorting) {
      window = ldap_list_view_unsorted(dns.size());
      foundation::log_debug(
          "NLDAP:%s: SEARCH_RESPONCE: ListView - Sort Control Missing (Start=%d  Finish=%d  Total=%d) (%s)", who, 0,
          static_cast<int>(dns.size()), static_cast<int>(dns.size()), view.assertion_value.c_str());
    } else {
      std::size_t value_index = 0;
      if (!view.by_offset && !sort_keys.empty()) {
        value_index = ldap_greater_or_equal_position(dns, sort_keys.front(), view.assertion_value, schema, fetch);
      }
      window = ldap_list_view_window(view, dns.size(), value_index);
      foundation::log_debug(window.result == kListViewSuccess
                                ? "NLDAP:%s: SEARCH_RESPONCE: ListView - Start=%d  Finish=%d  Total=%d (%s)"
                                : "NLDAP:%s: SEARCH_RESPONCE: ListView - Offset Range Error (Start=%d  Finish=%d  "
                                  "Total=%d) (%s)",
                            who, static_cast<int>(window.start), static_cast<int>(std::min<std::int64_t>(window.log_finish, INT_MAX)),
                            static_cast<int>(dns.size()), view.assertion_value.c_str());
    }
    start = window.start;
    finish = window.finish;
    outcome.controls.emplace_back(std::string(kLdapControlListViewResponse), false);
    outcome.controls.back().value = ldap_list_view_response_value(window, dns.size());
    cut(finish, start);
  } else if (paged) {
    // RFC 2696: the size limit bounds the whole paged search, not one page.
    std::size_t total = dns.size();
    cut(total, 0);
    PagedSearchShape shape;
    shape.session = context.session_key;
    shape.base = plan.base;
    shape.scope = plan.scope;
    shape.deref = plan.deref;
    shape.size_limit = plan.size_limit;
    shape.types_only = plan.types_only;
    shape.filter = filter.root.get();
    shape.attributes = &plan.names;
    shape.sort_keys = controls.sort_requested ? &controls.sort_keys : nullptr;
    const std::uint64_t digest = ldap_paged_digest(shape);
    std::optional<std::uint64_t> offset = ldap_paged_resume(controls.paged.cookie, digest);
    if (!offset) {
      outcome.code = kLdapUnwillingToPerform;
      outcome.message = "paged results cookie is invalid";
      outcome.controls.clear();
      return outcome;
    }
    PagedSlice slice = ldap_paged_slice(digest, *offset, controls.paged.size, total);
    start = slice.start;
    finish = slice.finish;
    // Limit reached is only told once the last page is out.
    if (!slice.cookie.empty()) size_exceeded = false;
    outcome.controls.emplace_back(std::string(kLdapControlPagedResults), false);
    outcome.controls.back().value =
        ldap_encode_paged_response(static_cast<std::uint32_t>(std::min<std::size_t>(total, UINT32_MAX)), slice.cookie);
  } else {
    cut(finish, start);
  }

  // ---- Entries ----
  int number = 0;
  for (std::size_t i = start; i < finish && i < dns.size(); ++i) {
    if (plan.time_limit > 0 && Clock::now() - started > std::chrono::seconds(plan.time_limit)) {
      time_exceeded = true;
      break;
    }
    const std::string& dn = dns[i];
    ++number;
    if (number <= 10) {
      foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send - %d - (%s)", who, number, dn.c_str());
    } else if (number == 11) {
      foundation::log_debug("NLDAP:%s: SEARCH_RESPONCE: Send - %d - (%s) ...", who, number, dn.c_str());
    }
    const bool is_root = equals_ignore_case(dn, kSearchRootDse);
    // A refresh is a change of the entry: a caller who may only read it
    // must not be able to keep it alive by searching.
    if (selection.wants_entry_ttl && store != nullptr && !is_root &&
        (rights(context.user, dn) & kRightModify) == kRightModify && dynamic_entries().subtree_of(dn)) {
      store::StoreResult refreshed =
          store->refresh_entry_ttl(*context.speed, dn, context.user, context.operation_context);
      if (!refreshed.ok()) {
        foundation::log_error("Failed to update 'entryTtl' on '%s' {%s}", dn.c_str(), refreshed.message.c_str());
      }
    }
    std::optional<store::Entry> entry = fetch(dn);
    if (!entry) {
      foundation::log_error("Failed to get {dn='%s'} For SearchRequest", dn.c_str());
      continue;
    }
    EntryBodyOptions body_options;
    body_options.hidden_level = is_root ? base_hidden : hidden_level(rights(context.user, dn));
    body_options.types_only = plan.types_only;
    body_options.now = now;
    body_options.root_dse = is_root;
    BerBuffer body = ldap_build_entry_body(dn, *entry, selection, schema, body_options);
    if (sink.entry && !sink.entry(body)) break;
    ++outcome.entries_sent;
  }

  // ---- Referrals ----
  if (context.protocol_version >= 3 && context.speed != nullptr && !context.speed->referrals.empty()) {
    const auto& lists = context.speed->referrals;
    if (!dns.empty() || lists.size() > 1) {
      for (const std::vector<std::string>& urls : lists) {
        if (sink.reference) sink.reference(urls);
      }
    } else {
      outcome.code = kLdapReferral;
      outcome.message = "LDAP Referral";
      outcome.referrals = lists.front();
      return outcome;
    }
  }
  if (time_exceeded) {
    outcome.code = kLdapTimeLimitExceeded;
    outcome.message = "Time limit exceeded";
  } else if (size_exceeded) {
    outcome.code = kLdapSizeLimitExceeded;
    outcome.message = "Size limit exceeded";
  }
  return outcome;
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
  context.protocol_version = session.protocol_version == 0 ? 3 : session.protocol_version;
  context.operation_context = session.operation_context;
  context.identity = connection.identity;
  context.controls = &session.request;
  context.session_key = &session;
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
  SearchOutcome outcome = search_request(context, request, sink);
  ldap_send_result_controls(session, kLdapSearchResultDone, outcome.code, outcome.matched_dn, request.id,
                            outcome.message, outcome.referrals, outcome.controls);
  if (outcome.close_connection) session.control->stop.store(1);
}

}  // namespace kestrune::ldap
