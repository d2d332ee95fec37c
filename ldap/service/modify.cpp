// The modify request: rights (ADD and DEL both), the attribute checker, and
// the modify semantics of RFC 4511 4.6 with the increment of RFC 4525.
//
// The store merges a change list by whole attributes (tag 2 replaces, tag 1
// removes). A client's "delete this one value", "add a value" or "increment"
// is therefore worked out here on the stored entry, change by change, and
// handed to the store as whole-attribute replacements; a change the store
// would not understand (increment, a value delete) never reaches it as such.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/rights.h"
#include "ldap/service/shell_step.h"
#include "ldap/service/update_common.h"
#include "store/dn.h"

namespace kestrune::ldap {

namespace {

// The result points into the vector, so adding or removing an attribute invalidates it. Names
// match without regard to case.
store::EntryAttribute* find_attribute(std::vector<store::EntryAttribute>& attributes, std::string_view name) {
  for (store::EntryAttribute& attribute : attributes) {
    if (foundation::equals_ignore_case(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

void remove_attribute(std::vector<store::EntryAttribute>& attributes, std::string_view name) {
  std::erase_if(attributes, [name](const store::EntryAttribute& attribute) {
    return foundation::equals_ignore_case(attribute.name, name);
  });
}

// A whole decimal integer with an optional sign, as RFC 4525 requires of
// both the increment and the values it applies to.
std::optional<long long> strict_integer(std::string_view text) {
  // A sign alone or an empty text is refused, since at least one digit must follow.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    // Negative digits are subtracted as they are read instead of negating at the end, so the
    // smallest long long still parses although its positive counterpart would overflow.
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
  }
  return value;
}

}  // namespace

foundation::Result apply_modifications(const store::Entry& stored, const store::Entry& requested, std::string_view dn,
                                       schema::Schema* schema, store::Entry& changes) {
  std::vector<store::EntryAttribute> current = stored.attributes;
  std::vector<std::string> touched;
  for (const store::EntryAttribute& change : requested.attributes) {
    const std::string& name = change.name;
    const schema::SchemaField* field = schema ? schema->resolve_field(name) : nullptr;
    store::EntryAttribute* have = find_attribute(current, name);
    switch (change.tag) {
      case kChangeAdd: {
        if (change.values.empty()) {
          return {kLdapProtocolError, "An add of {" + name + "} without values"};
        }
        if (have == nullptr) {
          store::EntryAttribute added;
          added.tag = store::kTagReplace;
          added.name = name;
          current.push_back(std::move(added));
          have = &current.back();
        }
        for (const store::EntryValue& value : change.values) {
          for (const store::EntryValue& existing : have->values) {
            if (same_value(field, existing, value)) {
              return {kLdapAttributeOrValueExists, "Value already present in {" + name + "}"};
            }
          }
          have->values.push_back(value);
        }
        break;
      }
      case kChangeDelete: {
        if (have == nullptr) return {kLdapNoSuchAttribute, "No such attribute {" + name + "}"};
        for (const store::EntryValue& value : change.values) {
          auto& values = have->values;
          auto found = std::find_if(values.begin(), values.end(),
                                    [&](const store::EntryValue& existing) { return same_value(field, existing, value); });
          if (found == values.end()) return {kLdapNoSuchAttribute, "No such value in {" + name + "}"};
          values.erase(found);
        }
        if (change.values.empty() || have->values.empty()) remove_attribute(current, name);
        break;
      }
      case kChangeReplace: {
        remove_attribute(current, name);
        if (!change.values.empty()) {
          store::EntryAttribute replaced;
          replaced.tag = store::kTagReplace;
          replaced.name = name;
          replaced.values = change.values;
          current.push_back(std::move(replaced));
        }
        break;
      }
      case kChangeIncrement: {
        if (change.values.size() != 1) {
          return {kLdapProtocolError, "An increment of {" + name + "} needs exactly one value"};
        }
        if (field != nullptr && field->type != schema::kTypeInteger) {
          return {kLdapConstraintViolation, "Cannot increment the non-integer field {" + name + "}"};
        }
        const std::optional<long long> delta = strict_integer(change.values.front().text());
        if (!delta) return {kLdapInvalidAttributeSyntax, "The increment is not an integer {" + name + "}"};
        if (have == nullptr) return {kLdapNoSuchAttribute, "No such attribute {" + name + "}"};
        for (store::EntryValue& value : have->values) {
          const std::optional<long long> number = strict_integer(value.text());
          long long sum = 0;
          if (!number || __builtin_add_overflow(*number, *delta, &sum)) {
            return {kLdapConstraintViolation, "Cannot increment the value of {" + name + "}"};
          }
          value = store_value(field, std::to_string(sum));
        }
        break;
      }
      default:
        return {kLdapProtocolError, "Unknown modify operation " + std::to_string(change.tag)};
    }
    bool seen = false;
    for (const std::string& earlier : touched) seen = seen || foundation::equals_ignore_case(earlier, name);
    if (!seen) touched.push_back(name);
  }

  // The naming value must stay (RFC 4511 4.6): only modify DN may change it.
  if (std::optional<std::vector<store::Ava>> rdn = store::rdn_avas(store::dn_first_rdn(dn))) {
    for (const store::Ava& ava : *rdn) {
      for (const std::string& name : touched) {
        if (!foundation::equals_ignore_case(name, ava.type)) continue;
        const schema::SchemaField* field = schema ? schema->resolve_field(name) : nullptr;
        const store::EntryValue wanted = store_value(field, ava.value);
        const store::EntryAttribute* have = find_attribute(current, name);
        bool present = false;
        if (have != nullptr) {
          for (const store::EntryValue& value : have->values) present = present || same_value(field, value, wanted);
        }
        if (!present) return {kLdapNotAllowedOnRdn, "Cannot remove the naming value of {" + name + "}"};
      }
    }
  }

  changes = store::Entry();
  changes.dn = std::string(dn);
  for (const std::string& name : touched) {
    store::EntryAttribute out;
    out.name = name;
    if (const store::EntryAttribute* have = find_attribute(current, name)) {
      out.tag = store::kTagReplace;
      out.values = have->values;
    } else {
      out.tag = store::kTagDelete;
    }
    changes.attributes.push_back(std::move(out));
  }
  return {};
}

UpdateOutcome modify_request(UpdateContext& context, const LdapMessage& request) {
  UpdateOutcome outcome;
  outcome.code = kLdapOperationsError;
  outcome.message = "Server ModifyRequest Error";
  std::optional<std::string> normal = update_decode_dn(request.string(0), true, outcome);
  if (!normal) return outcome;
  std::string dn = *normal;
  const std::optional<int> rights = update_require_rights(context, dn, kRightModify, "modify", "dn=" + dn, outcome);
  if (!rights || !update_require_store(context, outcome)) return outcome;
  std::optional<AttributeList> list =
      update_attribute_list(context, request, true, *rights, dn,
                            {"Malformed modify request", "Failed to Modify Entry", "MODIFY_RESPONCE"}, outcome);
  if (!list) return outcome;

  std::optional<ShellRequest> replaced;
  if (update_shell_step(
          context, kShellModify, dn, [&] { return shell_update_request(kShellModify, dn, list->entry); }, outcome,
          replaced)) {
    return outcome;
  }
  if (replaced) {
    std::optional<std::string> new_dn = shell_new_dn(context, replaced->dn, kRightModify, "modify", outcome);
    if (!new_dn) return outcome;
    dn = *new_dn;
    AttributeList data = shell_change_list(context, *replaced, true, hidden_level(update_rights(context, dn)));
    if (data.code != kLdapSuccess) {
      outcome.code = data.code;
      outcome.message = "Failed to Modify Entry: " + data.error;
      return outcome;
    }
    list->entry = std::move(data.entry);
  }

  // The modify semantics need the stored values; the store hands them over
  // with the entry held, so concurrent modifies of one entry serialise.
  bool refused = false;
  auto plan = [&](const store::Entry& stored, store::Entry& changes) -> store::StoreResult {
    foundation::Result applied = apply_modifications(stored, list->entry, dn, context.store->schema(), changes);
    refused = !applied.ok();
    return applied;
  };
  store::StoreResult result =
      context.store->modify_planned(*context.speed, dn, plan, context.bound_name, context.operation_context);
  if (refused) {
    outcome.code = result.code;
    outcome.message = result.message;
  } else {
    outcome_from_store(context, dn, result, outcome);
  }
  log_update_outcome(context, "MODIFY_RESPONCE", dn, outcome);
  return outcome;
}

// Every return path of the request function ends in this one send, so refusals are answered in the
// same way as successes.
void ldap_modify(net::Connection& connection, LdapServerSession& session, const LdapMessage& request) {
  UpdateContext context = update_context(connection, session);
  send_update_outcome(session, kLdapModifyResponse, request.id, modify_request(context, request));
}

}  // namespace kestrune::ldap
