// The bank operations, referrals and the RootDSE; see data_bank.h.
#include "store/data_bank.h"

#include <cstdlib>

#include "foundation/date_time.h"
#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "store/dn.h"
#include "store/entry_validation.h"
#include "store/rdn_values.h"
#include "schema/subschema.h"

namespace kestrune::store {

using foundation::equals_ignore_case;
using foundation::text_of;
using foundation::log_debug;
using foundation::log_error;
using foundation::log_info;

namespace {

// Replaces blanks and no other character, so text that already holds percent codes passes through
// as it is.
std::string blanks_escaped(std::string_view text) { return foundation::find_replace(text, " ", "%20"); }

// The caller's DATA_SPEED, or a temporary one registered for one call.
class SpeedScope {
 public:
  // With a null pointer the scope creates and registers its own DATA_SPEED. A given one is only
  // borrowed, so it must outlive the scope, and what an operation leaves in it stays readable
  // afterwards.
  explicit SpeedScope(DATA_SPEED* given) : speed_(given) {
    if (!speed_) {
      own_ = std::make_unique<DATA_SPEED>(foundation::current_thread_identity());
      sp_register(*own_);
      speed_ = own_.get();
    }
  }
  ~SpeedScope() {
    // Only a DATA_SPEED made here is cleared and unregistered, in that order, while own_ still
    // keeps it alive. Referral lists left in a temporary one are gone after the call.
    if (own_) {
      sp_clear(*own_);
      sp_unregister(*own_);
    }
  }
  SpeedScope(const SpeedScope&) = delete;
  SpeedScope& operator=(const SpeedScope&) = delete;
  DATA_SPEED& operator*() { return *speed_; }

 private:
  DATA_SPEED* speed_;
  std::unique_ptr<DATA_SPEED> own_;
};

struct VersionParts {
  double number = 0;
  std::string letters;
};

// Expects a text of at least one character, whose first is dropped unread. For "v2.0e" strtod
// reads 2.0 and stops at the "e", because no exponent digits follow it, so the letters are "e".
VersionParts version_parts(std::string_view v) {
  std::string text(v.substr(1));
  char* end = nullptr;
  VersionParts parts;
  parts.number = std::strtod(text.c_str(), &end);
  parts.letters = end ? std::string(end) : std::string();
  return parts;
}

const char* const kSupportedControls[] = {"1.2.840.113556.1.4.473", "2.16.840.1.113730.3.4.9",
                                          "1.2.840.113556.1.4.319", "1.2.840.113556.1.4.473",
                                          "1.2.840.113556.1.4.474"};
const char* const kLdapPolicies[] = {"MaxConnections", "MaxConnIdleTime", "MaxQueryDuration", "MaxResultSetSize"};

std::string current_time_text() {
  return foundation::time_format(foundation::time_now(), foundation::kGeneralizedTimePattern);
}

}  // namespace

int db_version_compare(std::string_view a, std::string_view b) {
  // The emptiness tests must come first: they guard both the indexing here and the substr(1) in
  // version_parts.
  if (a.empty() || b.empty() || a[0] != 'v' || b[0] != 'v') return 0;
  VersionParts pa = version_parts(a);
  VersionParts pb = version_parts(b);
  // The letters count only between equal numbers: "v1.0j" against "v2.0e" gives -1 from 1.0 < 2.0
  // although "j" sorts after "e".
  if (pa.number != pb.number) return pa.number < pb.number ? -1 : 1;
  return foundation::compare_text(pa.letters, pb.letters);
}

// Works through each value with a view that shrinks from both ends: first the URL is taken off,
// then what is left is the DN. A value with no closing quote, no blank after the URL, or no usable
// DN is dropped without a log line; only a URL that has no usable slash is reported.
std::vector<ReferralRule> parse_referral_rules(const std::vector<std::string>& values) {
  std::vector<ReferralRule> rules;
  for (const std::string& line : values) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string url;
    // Quotes let a URL contain blanks. Without them the URL ends at the first blank or tab, and a
    // value with neither has no DN to go with it.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) continue;
      url = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      std::size_t end = rest.find_first_of(" \t");
      if (end == std::string_view::npos) continue;
      url = std::string(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
    if (rest.empty()) continue;
    auto dn = dn_normal_form(rest);
    if (!dn) continue;
    // The cut comes before the split, so the limit covers prefix and DN part together. Escaping
    // happens later and can make the stored text longer again, by two characters for each blank.
    if (url.size() > 1022) url.resize(1022);
    std::size_t slash = url.rfind('/');
    // Position 0 is refused as well, because the test further down reads the character before the
    // slash.
    if (slash == std::string::npos || slash == 0) {
      log_error("invalid - referral - INI setting - %s", line.c_str());
      continue;
    }
    std::string prefix = url;
    std::string dn_part;
    if (url[slash - 1] != '/') {
      prefix = url.substr(0, slash);
      dn_part = dn_normal_form(url.substr(slash + 1)).value_or(url.substr(slash + 1));
    }
    // Values with equal DNs share one rule and add their URLs to it, so no two rules have the same
    // DN. The pointer into the vector is used up before the next push_back could move the
    // elements.
    ReferralRule* rule = nullptr;
    for (ReferralRule& existing : rules) {
      if (dn_equal(existing.dn, *dn)) rule = &existing;
    }
    if (!rule) {
      rules.push_back({*dn, {}});
      rule = &rules.back();
    }
    rule->urls.emplace_back(blanks_escaped(prefix), blanks_escaped(dn_part));
  }
  return rules;
}

// The scope decides which rules match: at base scope the rule's DN must equal dn, at one level it
// may also be a direct child, and for other scopes it may be dn itself or lie at any depth below
// it. Each matching rule yields its own list, because its URLs are alternatives for the same
// place.
std::vector<std::vector<std::string>> referrals_for(const std::vector<ReferralRule>& rules, std::string_view dn,
                                                    int scope) {
  std::vector<std::vector<std::string>> out;
  for (const ReferralRule& rule : rules) {
    bool matches = false;
    if (scope == kScopeBase) {
      matches = dn_equal(rule.dn, dn);
    } else if (scope == kScopeOneLevel) {
      matches = dn_equal(dn_parent(rule.dn), dn) || rule.dn == dn;
    } else {
      matches = dn_is_under(rule.dn, dn, true);
    }
    if (!matches) continue;
    std::vector<std::string> list;
    for (const auto& [prefix, dn_part] : rule.urls) {
      std::string target = dn_part;
      // Below the requested DN the rule's own DN is where the client must
      // go; pointing it back at the requested DN would send a one-level
      // search to the wrong base.
      if (target.empty()) target = blanks_escaped(scope != kScopeBase && !rule.dn.empty() ? rule.dn : dn);
      // A DN part taken from the rule was escaped when it was parsed, so only the fallback DN is
      // escaped on the way here.
      list.push_back(prefix + "/" + target);
    }
    out.push_back(std::move(list));
  }
  return out;
}

std::vector<std::string> referrals_covering(const std::vector<ReferralRule>& rules, std::string_view base) {
  const ReferralRule* nearest = nullptr;
  for (const ReferralRule& rule : rules) {
    // A rule for the empty DN is left out, since it would otherwise cover every base.
    if (rule.dn.empty() || !dn_is_under(base, rule.dn, true)) continue;
    // The DNs that cover one base are all endings of it, so the longest one is the nearest.
    if (nearest == nullptr || rule.dn.size() > nearest->dn.size()) nearest = &rule;
  }
  std::vector<std::string> out;
  if (nearest == nullptr) return out;
  // The part of the base above the rule's DN, with its comma.
  const std::string_view below = base.substr(0, base.size() - nearest->dn.size());
  for (const auto& [prefix, dn_part] : nearest->urls) {
    // For base "cn=a,ou=x,dc=b" and rule "ou=x,dc=b" the lengths are 14 and 9, so the first 5
    // characters, "cn=a,", are kept. With the DN part "ou=y,dc=c" the target becomes
    // "cn=a,ou=y,dc=c". Cutting by length needs both DNs in normal form, as search and the parser
    // supply them.
    std::string target = dn_part.empty() ? std::string(base) : std::string(below) + dn_part;
    out.push_back(prefix + "/" + blanks_escaped(target));
  }
  return out;
}

Entry build_base_entry(const schema::Schema& schema, std::string_view dn) {
  Entry entry;
  entry.dn = std::string(dn);
  const std::string& oc = schema.objectclass_name();
  // Only the first RDN decides the classes. If it can't be parsed, the type stays empty and the
  // last branch below handles it, which doesn't touch rdn.
  auto rdn = rdn_parts(dn_first_rdn(dn));
  auto add = [&](std::string_view name, std::string_view value) { db_entry_add_text(entry, kTagAdd, name, value); };
  if (schema.structure_by_name("top")) add(oc, "top");
  std::string type = rdn ? foundation::lower_copy(rdn->type) : std::string();
  // For "dc=example,dc=org" both o and dc become "example". dcObject is an auxiliary class and
  // can't stand alone, so organization supplies the structural class, and that class requires an
  // o.
  if (type == "dc") {
    add(oc, "organization");
    add(oc, "dcObject");
    add("o", rdn->value);
    add("dc", rdn->value);
  } else if (type == "ou") {
    add(oc, "organizationalUnit");
    add("ou", rdn->value);
  } else if (type == "o") {
    add(oc, "organization");
    add("o", rdn->value);
  } else {
    add(oc, "organization");
    add("o", dn);
  }
  return entry;
}

// The schema object exists from construction on, so schema() can be called before open; open only
// fills it.
DataBank::DataBank() : schema_(std::make_unique<schema::Schema>()) {}

DataBank::~DataBank() { close(); }

// Also runs from the destructor, so after an explicit close the data access layer is stopped a
// second time. The schema stays loaded, and access_, declared after it, is destroyed first.
void DataBank::close() { access_.stop(); }

// Runs before anything else reads the bins. An unreadable version file is taken as a new work area
// and gets the current version written; failing to write it keeps the store from opening.
bool DataBank::check_version() {
  const std::string bins = foundation::path_join(work_area_, "bins");
  const std::string path = foundation::path_join(bins, kDbVersionFile);
  std::string contents;
  if (!foundation::read_file(path, contents)) {
    // A new work area: it gets the current layout.
    foundation::create_directory(bins + "/", true);
    std::string error;
    if (!foundation::safe_write_file(path, std::string(kDbVersion) + "\n", &error)) {
      log_error("DATA_ACCESS: failed to write to {%s}", path.c_str());
      return false;
    }
    return true;
  }
  // Only the first line counts, without its CR or LF, so "v2.0e\r\n" equals kDbVersion. An empty
  // line or one that doesn't begin with "v" is let through; any other version text is refused.
  std::string line = contents.substr(0, contents.find_first_of("\r\n"));
  if (line == kDbVersion || line.empty() || line[0] != 'v') return true;
  const std::string stars(57, '*');
  auto refuse = [&]() {
    for (int i = 0; i < 3; ++i) log_error("%s", stars.c_str());
    log_error("%s", "");
    log_error("LDAP Data Base Vesion defined as '%s'", line.c_str());
    log_error("Was expecting '%s'", kDbVersion);
    log_error("Cannot continue untill you update/convert the database.");
    log_error("run %s like this:", "Kestrune");
    log_error("            ./%s -update", "kestrune");
    log_error("Follow the instructions that follows.");
    log_error("%s", "");
    for (int i = 0; i < 3; ++i) log_error("%s", stars.c_str());
    return false;
  };
  // Older layouts need the upgrade tool, which is not part of the server:
  // opening them as they are would misread their bins.
  return refuse();
}

bool DataBank::open(std::string_view work_area, const std::vector<std::string>& base_dns,
                    const foundation::IniStore& ini, const DataBankOptions& options) {
  work_area_ = foundation::path_strip_trailing_separator(work_area);
  manager_wanted_ = ini.get_bool("no_manager_thread") <= 0;
  if (!check_version()) return false;
  rules_ = parse_referral_rules(ini.values("referral"));
  if (auto dn = ini.get("default_dn"); dn && !dn->empty()) default_dn_ = dn_normal_form(*dn);

  schema::SchemaSettings schema_settings;
  schema_settings.objectclass = ini.get_or("objectclass", schema_settings.objectclass);
  schema_settings.alias_name = ini.get_or("alias_name", schema_settings.alias_name);
  schema_settings.alias_tree_name = ini.get_or("alias_tree_name", schema_settings.alias_tree_name);
  // Without its definitions the store would hold entries it cannot check
  // and answer success with nothing: refuse to start instead.
  const std::string schema_folder = foundation::path_join(work_area_, "schema");
  if (!foundation::file_exists(foundation::path_join(schema_folder, "schema.dat"))) {
    log_error("SCHEMA: No schema in {%s} (schema.dat is missing): the directory cannot start without its schema",
              schema_folder.c_str());
    return false;
  }
  schema::SchemaLoadResult loaded = schema_->load(schema_folder, "schema.dat", schema_settings);
  if (loaded.code < 0) return false;

  DataAccessSettings settings = options.access_settings ? *options.access_settings : data_access_settings(ini);
  if (options.request_shutdown) settings.request_shutdown = options.request_shutdown;
  const std::string bins = foundation::path_join(work_area_, "bins");
  if (loaded.code == 0) {
    const std::string stars(57, '*');
    log_info("%s", stars.c_str());
    log_info("Checking DataBank to see if above Schema changes are valid");
    bool passed = false;
    DataAccess checking;
    if (!checking.start(*schema_, bins, base_dns, settings)) {
      log_error("Failed to setup DataAcess");
    } else {
      passed = !options.verify_schema_changes || options.verify_schema_changes(checking, *schema_);
      if (!passed) log_error("Schema Check Failed");
    }
    checking.stop();
    log_info("%s", stars.c_str());
    if (!passed) return false;
    // The verifier applied what it passed; applying again would only
    // rewrite the schema index files a second time.
    if (!options.verify_schema_changes) schema_->apply_pending_changes();
  }
  if (!access_.start(*schema_, bins, base_dns, settings)) return false;
  access_.set_rename_validator([this](Entry& entry) { return validate(entry, std::nullopt, ""); });
  return true;
}

StoreResult DataBank::validate(Entry& entry, const std::optional<std::string>& user, std::string_view client_address) {
  OperationContext context;
  context.user = user;
  context.client_address = std::string(client_address);
  context.dynamic = dynamic_;
  return store::validate(*schema_, entry, context);
}

// Returns whether a rule matched, and that doesn't depend on the protocol version: a version 2
// client is still referred, but no lists are stored for it. With keep_when_none false an empty
// result overwrites the lists too, so those of an earlier operation don't linger in the caller's
// DATA_SPEED.
bool DataBank::refer(DATA_SPEED& speed, std::string_view dn, int scope, bool keep_when_none) {
  auto lists = referrals_for(rules_, dn, scope);
  if (speed.protocol_version > 2 && (!lists.empty() || !keep_when_none)) {
    // The lists are replaced under the guard that belongs to this DATA_SPEED, as in search; other
    // code that touches them needs the same lock.
    std::lock_guard<std::mutex> hold(speed.guard);
    speed.referrals = lists;
  }
  return !lists.empty();
}

StoreResult DataBank::add(DATA_SPEED* given, std::string_view dn_in, Entry entry,
                          const std::optional<std::string>& user, std::string_view client_address) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  entry.dn = *dn;
  // The naming values belong to the entry (RFC 4512 2.3): put in when the
  // client left them out, so the DN always names values the entry holds.
  if (auto avas = rdn_avas(dn_first_rdn(*dn))) entry_add_rdn_values(*schema_, entry, *avas);
  log_debug("BANK: Check Schema 'dn=%s'", dn->c_str());
  StoreResult result = validate(entry, user, client_address);
  if (!result.ok()) return result;
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  log_debug("BANK: Add 'dn=%s'", dn->c_str());
  return access_.add(*speed, *dn, std::move(entry), false, false);
}

StoreResult DataBank::modify(DATA_SPEED* given, std::string_view dn_in, Entry modification,
                             const std::optional<std::string>& user, std::string_view client_address) {
  return modify_entry(given, dn_in, std::move(modification), user, client_address, false);
}

StoreResult DataBank::modify_entry(DATA_SPEED* given, std::string_view dn_in, Entry modification,
                                   const std::optional<std::string>& user, std::string_view client_address,
                                   bool no_journal) {
  return modify_with(given, dn_in, std::move(modification), nullptr, user, client_address, no_journal);
}

StoreResult DataBank::modify_planned(DATA_SPEED* given, std::string_view dn_in, const ModifyPlanner& plan,
                                    const std::optional<std::string>& user, std::string_view client_address) {
  return modify_with(given, dn_in, Entry(), &plan, user, client_address, false);
}

StoreResult DataBank::modify_with(DATA_SPEED* given, std::string_view dn_in, Entry modification,
                                  const ModifyPlanner* plan, const std::optional<std::string>& user,
                                  std::string_view client_address, bool no_journal) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  const FieldCatalog& catalog = access_.catalog();
  const std::string bins = access_.bins_directory();
  bool planned_refusal = false;
  auto prepare = [&](Entry& merged, std::string_view record) -> StoreResult {
    if (plan) {
      auto stored = entry_of_record(catalog, record, 0, bins);
      if (!stored) return {kResultOperationsError, text_of("'%s' could not be read", *dn)};
      stored->dn = *dn;
      Entry changes;
      StoreResult planned = (*plan)(*stored, changes);
      if (!planned.ok()) {
        planned_refusal = true;
        return planned;
      }
      changes.dn = *dn;
      merged = std::move(changes);
    }
    if (!schema_update(catalog, merged, record, 0, bins)) {
      return {kResultOperationsError, text_of("'%s' could not be read", *dn)};
    }
    log_debug("BANK: Check Schema 'dn=%s'", dn->c_str());
    StoreResult checked = validate(merged, user, client_address);
    if (checked.ok()) log_debug("BANK: Mod 'dn=%s'", dn->c_str());
    return checked;
  };
  StoreResult result = access_.modify(*speed, *dn, std::move(modification), prepare, no_journal);
  if (result.code == kResultNoSuchObject && !planned_refusal) result.message = "Use Add command as DN does not exist";
  return result;
}

StoreResult DataBank::remove(DATA_SPEED* given, std::string_view dn_in) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  return access_.remove(*speed, *dn, false, false);
}

// Differs from remove only in the two flags at the end: true leaves out the check for children,
// and no_journal is passed on as given.
StoreResult DataBank::remove_subtree_entry(DATA_SPEED* given, std::string_view dn_in, bool no_journal) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  return access_.remove(*speed, *dn, true, no_journal);
}

StoreResult DataBank::rename(DATA_SPEED* given, std::string_view dn_in, std::string_view new_rdn_in,
                             bool delete_old, std::optional<std::string_view> new_superior_in) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  auto new_rdn = dn_normal_form(new_rdn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  if (!new_rdn || new_rdn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", new_rdn_in)};
  std::optional<std::string> new_superior;
  if (new_superior_in) {
    new_superior = dn_normal_form(*new_superior_in);
    // An empty new superior is accepted and passed on as such, while an absent one leaves the
    // optional unset. The new RDN, by contrast, must not be empty.
    if (!new_superior) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", *new_superior_in)};
  }
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  // An entry can't be moved below a DN that a rule hands to another server, so this is an error
  // and not a referral.
  if (new_superior && refer(*speed, *new_superior, kScopeBase, false)) {
    return {kResultUnwilling, "New Superior is a referrals"};
  }
  std::optional<std::string_view> superior;
  // The view points into new_superior, which therefore has to live until the rename call returns.
  if (new_superior) superior = *new_superior;
  return access_.rename(*speed, *dn, *new_rdn, delete_old, superior, false);
}

StoreResult DataBank::compare(DATA_SPEED* given, std::string_view dn_in, std::string_view attribute,
                              std::string_view value, int hidden_level) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn || dn->empty()) return {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
  if (refer(*speed, *dn, kScopeBase, false)) return {kResultReferral, "LDAP Referral"};
  return access_.compare(*speed, *dn, attribute, value, hidden_level);
}

SearchResult DataBank::search(DATA_SPEED* given, std::string_view base_in, const SearchOptions& options,
                              FilterNode& filter) {
  // Runs the streamed form with a collecting visitor, so RootDSE handling, referrals and filter
  // preparation are the same for both.
  return search_collecting_dns(
      [&](const SearchVisitor& visitor) { return search(given, base_in, options, filter, visitor); });
}

SearchResult DataBank::search(DATA_SPEED* given, std::string_view base_in, const SearchOptions& options,
                              FilterNode& filter, const SearchVisitor& visitor) {
  SpeedScope speed(given);
  // The refresh runs only when the base names the RootDSE, and comes before the read so that
  // currentTime is up to date. If it fails, the base goes through the ordinary search below.
  if (equals_ignore_case(base_in, kRootDseDn) && rootdse_refresh()) {
    SearchAdmission admission;
    if (visitor.admit) admission = visitor.admit(kRootDseDn);
    // The visitor's admit decides how much work is done: without test nothing is reported, and
    // without entry the match carries just its DN and tag.
    if (admission.test && visitor.visit) {
      SearchMatch match;
      match.dn = kRootDseDn;
      match.tag = admission.tag;
      if (admission.entry) match.entry = access_.read_entry(*speed, kRootDseDn);
      visitor.visit(match);
    }
    return SearchResult{};
  }
  // A field created on demand since the subschema entry was built must be
  // in it when a client reads it.
  if (schema_->field_count() != subschema_fields_.load() && dn_equal(base_in, schema::kSubschemaDn)) {
    // The result is not looked at: if the rebuild fails the search goes on with the entry as
    // stored, and the unchanged count makes the next read of this DN try again.
    subschema_setup();
  }
  auto base = dn_normal_form(base_in);
  if (!base) {
    SearchResult result;
    result.code = kResultInvalidDnSyntax;
    result.message = text_of("Invalid DN '%s'", base_in);
    return result;
  }
  // Tested before the local search, because a base at or below a rule's DN lives elsewhere and a
  // local lookup would find nothing useful to say about it.
  if (std::vector<std::string> urls = referrals_covering(rules_, *base); !urls.empty()) {
    SearchResult result;
    result.code = kResultReferral;
    result.message = "LDAP Referral";
    DATA_SPEED& context = *speed;
    if (context.protocol_version > 2) {
      std::lock_guard<std::mutex> hold(context.guard);
      context.referrals = {std::move(urls)};
    }
    return result;
  }
  search_rearrange(filter, *schema_);
  SearchResult result = access_.search(*speed, *base, options, filter, visitor);
  // After the local search this leaves the lists for rules inside the searched scope, so the
  // client can continue there. The search's own result code stays as it is.
  refer(*speed, *base, options.scope, false);
  return result;
}

// Reads locally without asking the referral rules. Only an unparsable DN is refused here; an empty
// one is passed on, unlike in the operations that change entries.
std::optional<Entry> DataBank::read_entry(DATA_SPEED* given, std::string_view dn_in, StoreResult* why) {
  SpeedScope speed(given);
  auto dn = dn_normal_form(dn_in);
  if (!dn) {
    if (why) *why = {kResultInvalidDnSyntax, text_of("Invalid DN '%s'", dn_in)};
    return std::nullopt;
  }
  return access_.read_entry(*speed, *dn, why);
}

StoreResult DataBank::store_server_entry(Entry entry) {
  SpeedScope speed(nullptr);
  StoreResult result = validate(entry, std::nullopt, "");
  if (!result.ok()) return result;
  const std::string dn = *entry.dn;
  // Replacing stores the new entry before the old one goes.
  const bool exists = access_.read_entry(*speed, dn).has_value();
  // The server's own description, rebuilt at every start: never journalled
  // or backed up.
  return access_.add(*speed, dn, std::move(entry), exists, true);
}

// Needs an open store, as the naming contexts come from access_. The entry is rebuilt as a whole,
// so values from an earlier start that no longer apply disappear.
bool DataBank::rootdse_setup() {
  if (!schema_->structure_by_name("RootDSE")) {
    log_info("ROOTDSE: Missing 'rootdse.dat' schema setup");
    return false;
  }
  Entry entry;
  entry.dn = kRootDseDn;
  auto add = [&](const char* name, std::string_view value) {
    // Attributes the loaded schema doesn't define are skipped, so a smaller schema gives a shorter
    // RootDSE and not a failed set-up.
    if (schema_->field_by_name(name)) db_entry_add_text(entry, kTagAdd, name, value);
  };
  db_entry_add_text(entry, kTagAdd, "ObjectClass", "RootDSE");
  for (const std::string& base : access_.base_dns()) add("namingContexts", base);
  add("subschemaSubentry", "cn=schema,dc=RootDSE");
  if (default_dn_) {
    add("defaultNamingContext", *default_dn_);
    add("rootDomainNamingContext", *default_dn_);
  }
  for (const char* control : kSupportedControls) add("supportedControl", control);
  add("supportedLDAPVersion", "3");
  add("supportedLDAPVersion", "2");
  for (const char* policy : kLdapPolicies) add("supportedLDAPPolicies", policy);
  add("currentTime", current_time_text());

  StoreResult result = store_server_entry(std::move(entry));
  if (!result.ok()) {
    log_info("ROOTDSE: Failed To update 'dc=RootDSE' (%s)", result.message.c_str());
    return false;
  }
  log_info("DATA_MANAGER: 'RootDSE' has been setup");
  // The outcome is ignored: the RootDSE counts as set up even when the schema can't describe a
  // subschema entry.
  subschema_setup();
  return true;
}

bool DataBank::subschema_setup() {
  // Needs the fields the subschema entry is made of (RFC 4512 4.2).
  if (!schema_->structure_by_name("subschema") || !schema_->field_by_name("attributeTypes") ||
      !schema_->field_by_name("objectClasses")) {
    return false;
  }
  // The count is taken before the values are generated. A field created in between then leaves the
  // stored count too low, and the next search for this entry rebuilds it; counting afterwards
  // could hide that field.
  const std::size_t fields = schema_->field_count();
  const schema::SubschemaValues values = schema::subschema_values(*schema_);
  Entry entry;
  entry.dn = schema::kSubschemaDn;
  const std::string& oc = schema_->objectclass_name();
  db_entry_add_text(entry, kTagAdd, oc, "top");
  db_entry_add_text(entry, kTagAdd, oc, "subschema");
  if (schema_->structure_by_name("extensibleObject")) {
    // The entry is named by cn, which the subschema class does not list.
    db_entry_add_text(entry, kTagAdd, oc, "extensibleObject");
    db_entry_add_text(entry, kTagAdd, "cn", "schema");
  }
  auto add_all = [&](const char* name, const std::vector<std::string>& texts) {
    if (!schema_->field_by_name(name)) return;
    for (const std::string& text : texts) db_entry_add_text(entry, kTagAdd, name, text);
  };
  add_all("objectClasses", values.object_classes);
  add_all("attributeTypes", values.attribute_types);
  add_all("matchingRules", values.matching_rules);
  add_all("matchingRuleUse", values.matching_rule_use);
  add_all("ldapSyntaxes", values.ldap_syntaxes);
  StoreResult result = store_server_entry(std::move(entry));
  if (!result.ok()) {
    log_info("ROOTDSE: Failed To update '%s' (%s)", schema::kSubschemaDn, result.message.c_str());
    return false;
  }
  // Recorded only after the entry is stored, so a failed build never looks up to date.
  subschema_fields_.store(fields);
  return true;
}

bool DataBank::rootdse_refresh() {
  if (!schema_->structure_by_name("RootDSE") || !schema_->field_by_name("currentTime")) return false;
  Entry change;
  db_entry_add_text(change, kTagReplace, "currentTime", current_time_text());
  // Uses a temporary DATA_SPEED, so the referral lists of the client whose search triggered the
  // refresh are not touched. The journals are skipped, or each RootDSE search would add a record
  // to them.
  StoreResult result = modify_entry(nullptr, kRootDseDn, std::move(change), std::nullopt, "", true);
  if (!result.ok()) {
    log_info("ROOTDSE: Failed To update 'dc=RootDSE'");
    return false;
  }
  return true;
}

int DataBank::create_missing_base_entries() {
  SpeedScope speed(nullptr);
  int created = 0;
  for (const std::string& base : access_.base_dns()) {
    if (access_.read_entry(*speed, base).has_value()) continue;
    // Goes through the public add, so a created base entry is validated, journalled and subject to
    // referral rules like one from a client. One failure is logged and the remaining bases are
    // still tried.
    StoreResult result = add(&*speed, base, build_base_entry(*schema_, base), std::nullopt, "");
    if (result.ok()) {
      ++created;
    } else {
      log_error("DATA_MANAGER: Failed to create Base DN: %s {%s}", base.c_str(), result.message.c_str());
    }
  }
  return created;
}

// Resolves each name through the schema's maps first and its fields second. The requested list is
// rewritten to the names that were kept, in their order, so the caller must not expect its
// original list afterwards.
AttributeSelection DataBank::select_attributes(std::vector<std::string>& requested, int hidden_level) const {
  AttributeSelection selection;
  std::vector<std::string> kept;
  for (const std::string& name : requested) {
    if (name == "*") {
      log_info("Asking for: Rest of the Attribs");
      selection.all = true;
      // "*" stays in the list but makes no item; callers have to look at the all flag for it.
      kept.push_back(name);
      continue;
    }
    const schema::SchemaMap* map = schema_->map_by_name(name);
    const schema::SchemaField* field = map && map->field ? map->field : schema_->field_by_name(name);
    // A map without a field behind it is treated as no map, so the item then rests on the field
    // found by name alone.
    if (map && !map->field) map = nullptr;
    // At this level the hidden check is skipped, and names the schema doesn't know are dropped
    // without a log line.
    if (hidden_level >= kSeesAllHidden) {
      if (field) {
        selection.items.push_back({name, field, map});
        kept.push_back(name);
      }
      continue;
    }
    if (!field) {
      log_info("Asking for: Unsupported Field {%s}", name.c_str());
      continue;
    }
    // A field is given out when its hidden level is no higher than the caller's: level 2 is
    // refused to a caller with 1 and granted to one with 2.
    if (field->hidden() > hidden_level) {
      log_info("Asking for: Hidden Field without access");
      continue;
    }
    selection.items.push_back({name, field, map});
    kept.push_back(name);
  }
  requested = std::move(kept);
  return selection;
}

}  // namespace kestrune::store
