// The pieces the update and compare handlers share: the attribute checker
// (build_entry2), value handling under the fields' matching rules, DN and
// rights helpers, the store in force and the sending of one outcome. See
// update_common.h.
#include "ldap/service/update_common.h"

#include <unordered_set>

#include <atomic>

#include "foundation/log.h"
#include "foundation/strings.h"
#include "ldap/service/ldap_connection.h"
#include "ldap/service/ldap_setup.h"
#include "schema/matching_rules.h"
#include "store/dn.h"

namespace kestrune::ldap {

namespace {

// Turns the attributes of a request into a checked change list and carries the answer from the
// first refusal to the reply. A list passes from update_attribute_list through build_entry2 and
// add_checked_attribute to put_attribute, while outcome_from_store translates what the store
// answered. Helpers that refuse fill the UpdateOutcome and return nothing or false.
// update_require_store has to succeed before update_attribute_list, which dereferences the store.
// The only state shared between requests is this pointer, atomic because connections may read it
// while another thread installs a store.
std::atomic<UpdateStore*> installed_store{nullptr};

// The values of element 1 of an attribute: the strings of its SET, or the
// one string when a peer sent a bare value instead of a SET.
std::vector<std::string_view> attribute_values(const BerList& attribute) {
  std::vector<std::string_view> values;
  if (const BerList* set = attribute.list(1)) {
    for (std::size_t i = 0; i < set->count(); ++i) {
      // Elements that are not strings are skipped, not refused. An attribute without element 1
      // yields no values, which is how a modify can name a whole attribute to delete. The views
      // point into the request and must not outlive it.
      if (set->has_string(i)) values.push_back(set->string(i));
    }
  } else if (attribute.has_string(1)) {
    values.push_back(attribute.string(1));
  }
  return values;
}

// Adds one checked attribute. An add merges repeated names into one
// attribute; a modify keeps every change apart, because "delete mail" then
// "add mail" must stay two steps.
void put_attribute(AttributeList& out, bool modify, int tag, std::string_view name, const schema::SchemaField* field,
                   const std::vector<std::string_view>& values) {
  store::EntryAttribute* target = nullptr;
  if (!modify) {
    for (store::EntryAttribute& attribute : out.entry.attributes) {
      if (foundation::equals_ignore_case(attribute.name, name)) {
        target = &attribute;
        break;
      }
    }
  }
  if (target == nullptr) {
    store::EntryAttribute added;
    added.tag = tag;
    added.name = std::string(name);
    out.entry.attributes.push_back(std::move(added));
    target = &out.entry.attributes.back();
  }
  // One value twice in an add is attributeOrValueExists (RFC 4511 4.7); a
  // modify's own changes are judged against the entry by the modify. Exact
  // bytes are looked up in a set, and so are the values' equality texts
  // (one preparation per value, not one per pair). Only coded fields, whose
  // equality is a hash check, are tried pair by pair, and only while the
  // attribute is small, so one huge attribute costs no square time.
  if (modify) {
    for (std::string_view value : values) target->values.push_back(store_value(field, value));
    return;
  }
  constexpr std::size_t kPairwiseLimit = 256;
  const bool pairwise = field != nullptr && field->coded() && target->values.size() + values.size() <= kPairwiseLimit;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> equal_texts;
  auto remember = [&](const store::EntryValue& value) {
    if (!seen.insert(value.bytes).second) return false;
    if (field == nullptr) return true;
    std::optional<std::string> text = schema::equality_text(*field, value.text());
    return !text || equal_texts.insert(std::move(*text)).second;
  };
  for (const store::EntryValue& existing : target->values) remember(existing);
  for (std::string_view value : values) {
    store::EntryValue added = store_value(field, value);
    bool twice = !remember(added);
    for (std::size_t i = 0; !twice && pairwise && i < target->values.size(); ++i)
      twice = same_value(field, target->values[i], added);
    if (twice) {
      out.code = kLdapAttributeOrValueExists;
      out.error = "Value given twice for {" + std::string(name) + "}";
      return;
    }
    target->values.push_back(std::move(added));
  }
}

}  // namespace

std::string_view attribute_base_name(std::string_view description) {
  const std::size_t semicolon = description.find(';');
  return semicolon == std::string_view::npos ? description : description.substr(0, semicolon);
}

store::EntryValue store_value(const schema::SchemaField* field, std::string_view bytes) {
  store::EntryValue value;
  value.bytes.assign(bytes);
  // The text "abc" is held as 4 bytes, the last one zero; a binary value of 3 bytes stays 3 bytes.
  // An unknown field counts as text.
  if (field == nullptr || field->type != schema::kTypeBinary) value.bytes.push_back('\0');
  return value;
}

bool same_value(const schema::SchemaField* field, const store::EntryValue& a, const store::EntryValue& b) {
  // Equal bytes settle it without the schema. For binary and unknown fields this is the whole
  // test, because the next line rules out any looser match.
  if (a.text() == b.text()) return true;
  if (field == nullptr || field->type == schema::kTypeBinary) return false;
  schema::Assertion assertion;
  assertion.test = schema::kTestEquality;
  assertion.text = std::string(b.text());
  return schema::match_value(*field, a.text(), assertion);
}

void add_checked_attribute(AttributeList& out, bool modify, int tag, std::string_view description,
                           const std::vector<std::string_view>& values, int hidden, schema::Schema* schema) {
  std::string name(attribute_base_name(description));
  const schema::SchemaField* field = nullptr;
  // Without a schema the field stays null, so below the unchecked level each name is refused as
  // unknown.
  if (schema != nullptr) field = schema->resolve_field(name);
  // Fields the server keeps (creation and modification times and authors,
  // the writer's address, ...) are never a client's to set, whatever its
  // rights: RFC 4512 NO-USER-MODIFICATION.
  if (field != nullptr && (field->flags & schema::kFlagSystemMod) != 0) {
    out.code = kLdapConstraintViolation;
    out.error = field->name + ": no user modification allowed";
    return;
  }
  // From level 20 up the name is kept as the client spelled it, minus its options, and an alias is
  // not replaced. The test for server-kept fields stands above this one so that it binds those
  // callers too.
  if (hidden < kHiddenUnchecked) {
    if (field == nullptr) {
      out.code = kLdapUndefinedAttributeType;
      out.error = "Attempting to use an Unknown Field {" + name + "}";
      return;
    }
    // A field of hidden level 5 is refused to a caller at level 3 and open to one at level 5.
    if (field->hidden() > hidden) {
      out.code = kLdapConstraintViolation;
      out.error = "Attempting to use a Hidden Field and not allowed access {" + name + "}";
      return;
    }
    // An alias is stored under the field it stands for.
    name = field->name;
  }
  put_attribute(out, modify, tag, name, field, values);
}

AttributeList build_entry2(const BerList* attributes, bool modify, int hidden, schema::Schema* schema) {
  AttributeList out;
  // No list is not an error here: the result is empty with a success code, and
  // update_attribute_list refuses it as having no attributes.
  if (attributes == nullptr) return out;
  for (std::size_t i = 0; i < attributes->count(); ++i) {
    int tag = kChangeAdd;
    const BerList* attribute = attributes->list(i);
    if (modify) {
      const BerList* change = attribute;
      attribute = change ? change->list(1) : nullptr;
      // The null test on the change must come first, since kind() is called through it. A
      // malformed element ends the whole list at once, unlike a refused name.
      if (change == nullptr || change->kind(0) != kBerKindNumber || attribute == nullptr) {
        out.code = kLdapProtocolError;
        out.error = "Malformed change in the modify request";
        return out;
      }
      const std::uint32_t operation = change->number(0);
      // The number is unsigned, so this one comparison bounds it: 0 to 3 pass, 4 and above are
      // refused, and the cast to int below cannot overflow.
      if (operation > static_cast<std::uint32_t>(kChangeIncrement)) {
        out.code = kLdapProtocolError;
        out.error = "Unknown modify operation " + std::to_string(operation);
        return out;
      }
      tag = static_cast<int>(operation);
    }
    if (attribute == nullptr || !attribute->has_string(0) || attribute->string(0).empty()) {
      out.code = kLdapProtocolError;
      out.error = "Malformed attribute in the request";
      return out;
    }
    // The code is not tested here, so checking goes on after a refused name. A later good
    // attribute does not reset the error.
    add_checked_attribute(out, modify, tag, attribute->string(0), attribute_values(*attribute), hidden, schema);
  }
  return out;
}

std::optional<std::string> update_normal_dn(std::string_view dn) { return store::dn_normal_form(dn); }

int update_rights(const UpdateContext& context, std::string_view dn) { return rights(context.user, dn); }

std::optional<std::string> update_decode_dn(std::string_view requested, bool allow_root, UpdateOutcome& outcome) {
  std::optional<std::string> normal = update_normal_dn(requested);
  // An empty normal form is the root DN, distinct from no normal form at all, which means the text
  // did not parse.
  if (!normal || (!allow_root && normal->empty())) {
    outcome.code = kLdapInvalidDnSyntax;
    outcome.message = "Invalid DN {" + std::string(requested) + "}";
    return std::nullopt;
  }
  return normal;
}

std::optional<int> update_require_rights(const UpdateContext& context, std::string_view dn, int needed,
                                         std::string_view action, std::string_view shown, UpdateOutcome& outcome) {
  const int held = update_rights(context, dn);
  // All needed bits must be held: with needed 6, held 2 gives 2 and is refused, while held 7 gives
  // 6 and passes. The full value is returned so that the caller can also derive the hidden level
  // from it.
  if ((held & needed) != needed) {
    outcome.code = kLdapInsufficientAccessRights;
    outcome.message = "You do not have " + std::string(action) + " access to " + std::string(shown);
    return std::nullopt;
  }
  return held;
}

bool update_require_store(const UpdateContext& context, UpdateOutcome& outcome) {
  if (context.store != nullptr && context.speed != nullptr) return true;
  outcome.code = kLdapUnavailable;
  outcome.message = "The directory is not available";
  return false;
}

std::optional<AttributeList> update_attribute_list(const UpdateContext& context, const LdapMessage& request,
                                                   bool modify, int rights, std::string_view dn,
                                                   const AttributeListWords& words, UpdateOutcome& outcome) {
  if (request.kind(1) != kBerKindList) {
    outcome.code = kLdapProtocolError;
    outcome.message = words.malformed;
    return std::nullopt;
  }
  AttributeList list = build_entry2(request.list(1), modify, hidden_level(rights), context.store->schema());
  // Malformed lists answer with the checker's own text, while refused names below get the
  // operation's prefix and are logged.
  if (list.code == kLdapProtocolError) {
    outcome.code = list.code;
    outcome.message = list.error;
    return std::nullopt;
  }
  // Testing the text is enough because the checker sets an error text wherever it sets a failure
  // code.
  if (!list.error.empty()) {
    const std::string dn_text(dn);
    outcome.code = list.code;
    outcome.message = std::string(words.failed) + ": " + list.error;
    foundation::log_info("%s: %s", words.failed, list.error.c_str());
    foundation::log_debug("NLDAP:%s: %s: %s {dn='%s'}", context.identity.c_str(), words.response, list.error.c_str(),
                          dn_text.c_str());
    return std::nullopt;
  }
  if (list.entry.attributes.empty()) {
    // The code is left alone, so a fresh outcome goes out as kLdapOperationsError with this text.
    outcome.message = "No Attributes??";
    return std::nullopt;
  }
  return list;
}

void log_update_outcome(const UpdateContext& context, const char* response, std::string_view dn,
                        const UpdateOutcome& outcome) {
  const char* id = context.identity.c_str();
  // A string_view need not end in a zero byte, which %s requires, hence the copy.
  const std::string dn_text(dn);
  if (outcome.code == kLdapReferral) {
    foundation::log_debug("NLDAP:%s: %s: Referral {dn='%s'}", id, response, dn_text.c_str());
  } else if (outcome.code != kLdapSuccess) {
    foundation::log_debug("NLDAP:%s: %s: %s {dn='%s'}", id, response, outcome.message.c_str(), dn_text.c_str());
  } else {
    foundation::log_debug("NLDAP:%s: %s: Success (%s) {dn='%s'}", id, response, outcome.message.c_str(),
                          dn_text.c_str());
  }
}

std::string nearest_existing_ancestor(std::string_view dn, const std::function<bool(std::string_view)>& exists) {
  constexpr std::size_t kMatchedTopMisses = 16;
  std::vector<std::string_view> ancestors;
  for (std::string_view ancestor = store::dn_parent(dn); !ancestor.empty(); ancestor = store::dn_parent(ancestor)) {
    ancestors.push_back(ancestor);
  }
  std::string_view found;
  std::size_t misses = 0;
  // For "cn=a,ou=b,dc=c,dc=d" the order is "dc=d", "dc=c,dc=d", "ou=b,dc=c,dc=d". If only the
  // second exists, the first counts as a miss, the second is kept, and the third ends the walk.
  // Misses are counted only until something is found.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    if (exists(*it)) {
      found = *it;
    } else if (!found.empty() || ++misses >= kMatchedTopMisses) {
      break;
    }
  }
  return std::string(found);
}

std::string update_matched_dn(UpdateContext& context, std::string_view dn) {
  if (context.store == nullptr || context.speed == nullptr) return "";
  return nearest_existing_ancestor(
      dn, [&context](std::string_view ancestor) { return context.store->entry_exists(*context.speed, ancestor); });
}

void outcome_from_store(UpdateContext& context, std::string_view dn, const store::StoreResult& result,
                        UpdateOutcome& outcome) {
  outcome.code = result.code;
  outcome.message = result.message;
  outcome.referrals.clear();
  if (result.code == kLdapReferral && context.speed != nullptr && !context.speed->referrals.empty()) {
    // The store may leave several lists, but one result carries one set of URLs, so the first list
    // is used.
    outcome.referrals = context.speed->referrals.front();
  }
  // Finding the ancestor costs further store lookups, so it is done for code 32 alone.
  if (result.code == kLdapNoSuchObject) outcome.matched_dn = update_matched_dn(context, dn);
}

// Swapping in one atomic step means the returned pointer is exactly the one replaced. Ownership
// does not pass in either direction.
UpdateStore* ldap_install_update_store(UpdateStore* store) { return installed_store.exchange(store); }

UpdateContext update_context(net::Connection& connection, LdapServerSession& session) {
  UpdateContext context;
  // Loaded once, so the whole request acts on one store even if another is installed meanwhile. An
  // installed store is borrowed; one made from the session is kept alive by the context's owned
  // pointer. The store may still be null here, which update_require_store answers.
  context.store = installed_store.load();
  if (context.store == nullptr) {
    context.owned = ldap_bank_update_store(session);
    context.store = context.owned.get();
  }
  // Borrowed from the session, like the user below, so the session must keep both objects until
  // the request is finished.
  context.speed = session.speed.get();
  context.user = session.rights.get();
  context.bound_name = session.bound_name;
  // A session that has not bound speaks version 3: only a version 2 bind
  // changes the modify DN rules.
  context.protocol_version = session.protocol_version == 0 ? 3 : session.protocol_version;
  context.operation_context = session.operation_context;
  context.identity = connection.identity;
  context.shell = ldap_shell_site(connection, session);
  return context;
}

void send_update_outcome(LdapServerSession& session, int operation, int message_id, const UpdateOutcome& outcome) {
  // A referral result without URLs would tell the client nothing: libldap
  // reads [3] only when the code is 10, and the sender adds it only when
  // URLs are given.
  ldap_send_result(session, operation, outcome.code, outcome.matched_dn, message_id, outcome.message,
                   outcome.code == kLdapReferral ? std::span<const std::string>(outcome.referrals)
                                                 : std::span<const std::string>());
  // Set only after the result has been handed to the sender, so that the client is answered before
  // the session is told to stop.
  if (outcome.close_connection) session.control->stop.store(1);
}

}  // namespace kestrune::ldap
