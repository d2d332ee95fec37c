// The commands that change the directory from the pages: create, modify,
// rename and delete an entry, and the schema picker of the create form.
// Every change goes through the bank with the user's name and the client
// address, exactly as the LDAP operations do, so the change backup and the
// mirror journal see it; every right is checked before the store is asked.
#include <algorithm>
#include <map>

#include "foundation/file_utils.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/text_format.h"
#include "ldap/service/ldap_setup.h"
#include "ldap/service/rights.h"
#include "schema/schema.h"
#include "store/data_bank.h"
#include "store/dn.h"
#include "web/admin/commands.h"
#include "web/admin/directory_view.h"
#include "web/forms/upload_file.h"
#include "web/template/escapes.h"

namespace kestrune::web {
namespace {

// Turns submitted directory forms into changes on the store's bank and answers with the path of
// the template to draw next. Commands take their input from the request variables and leave their
// outcome there as well: an `error` or `msg` text, or the `dn` that the next page is to show.
// Create and modify share form_attributes(), which groups the `rec_` fields by attribute, and both
// drop fields hidden from the user before the bank sees them. The two schema commands touch only
// the `structure` variable, which a later create splits into the entry's classes.
constexpr const char* kFailed = "user/failed.tpl";

// An absent variable and an empty one both come back as "", so the commands below test only for
// emptiness.
std::string var(const AdminRequest& request, std::string_view name) {
  return std::string(request.variables.get(name).value_or(""));
}

// The text goes into `error` as given, so callers pass request text and store messages through
// esc() before they build it.
std::string failed(AdminRequest& request, const std::string& text) {
  request.variables.set("error", text);
  return kFailed;
}

std::string esc(std::string_view text) { return html_escape(text, true); }

// An anonymous request and a user without a name both give nullopt, so the bank is never handed an
// empty string as the author.
std::optional<std::string> author(const AdminRequest& request) {
  if (!request.user || request.user->name.empty()) return std::nullopt;
  return request.user->name;
}

// The attribute a "rec_" field names: the text after "rec_" up to a ":".
std::optional<std::string> record_field(std::string_view name) {
  // The prefix matches in either case, and at least one character must follow it; a bare "rec_"
  // names no attribute.
  if (name.size() <= 4 || !foundation::equals_ignore_case(name.substr(0, 4), "rec_")) return std::nullopt;
  std::string_view rest = name.substr(4);
  // Without a ":" find() gives npos and the whole rest is kept. "rec_mail:2" and "rec_mail" both
  // give "mail", while "rec_:2" gives an empty name and is refused below.
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The values the form sends for each attribute, in the order of the form.
// An uploaded file is one binary value; a field that only says
// "(binary data)" is the page's placeholder and no value at all.
struct FormAttribute {
  std::string name;
  // May stay empty: the form named the attribute but sent no usable value, which modify reads as a
  // wish to delete it.
  std::vector<store::EntryValue> values;
  // Set only when a file with content was read; modify needs it before it replaces a stored binary
  // value.
  bool uploaded = false;
  bool added = false;  // from the "add a value" row: joins the stored values
};

// Text is kept with a closing zero byte, which value_is_binary() looks for: "abc" becomes four
// bytes. Without it the value would count as binary and the pages would show the placeholder
// instead.
store::EntryValue text_value(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  return {std::move(bytes)};
}

// Fields with the same attribute name, compared without case, gather in one FormAttribute that
// keeps the first spelling met. Values follow the order of the variables, which matters because
// same_values() compares by position.
std::vector<FormAttribute> form_attributes(const AdminRequest& request) {
  std::vector<FormAttribute> out;
  for (const Variable& variable : request.variables.entries()) {
    const auto name = record_field(variable.name);
    if (!name || (!variable.value && variable.file.empty())) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const FormAttribute& a) { return foundation::equals_ignore_case(a.name, *name); });
    // The attribute is listed before its value is judged, so a blank field leaves an entry with no
    // values. Skipping blanks earlier would make an emptied attribute look like one the form never
    // had, and modify would not delete it.
    if (it == out.end()) it = out.insert(out.end(), FormAttribute{*name, {}, false, false});
    if (!variable.file.empty()) {
      // The value is the file's content, never the upload's header lines.
      std::optional<std::string> bytes = read_upload_content(variable.file);
      // An unreadable or empty upload adds no value and leaves `uploaded` false, so modify keeps a
      // stored binary value as it is.
      if (bytes && !bytes->empty()) {
        it->values.push_back({std::move(*bytes)});
        it->uploaded = true;
      }
      continue;
    }
    // Blank text and the placeholder add nothing, but the attribute itself stays listed.
    if (!variable.value || variable.value->empty() || *variable.value == "(binary data)") continue;
    it->values.push_back(text_value(*variable.value));
  }
  const std::string added_name = var(request, "add_attribute");
  const std::string added_value = var(request, "add_value");
  // The extra row counts only when both its name and its value are filled in.
  if (!added_name.empty() && !added_value.empty()) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const FormAttribute& a) { return foundation::equals_ignore_case(a.name, added_name); });
    // `added` is set only when the form has no field of that name. If it has one, the new value
    // joins the values the page sent, which already stand for the whole attribute.
    if (it == out.end()) it = out.insert(out.end(), FormAttribute{added_name, {}, false, true});
    it->values.push_back(text_value(added_value));
  }
  return out;
}

// Returns a pointer into `entry`, valid only while its attribute list is unchanged, or null when
// the entry lacks the attribute.
const store::EntryAttribute* stored_attribute(const store::Entry& entry, std::string_view name) {
  for (const store::EntryAttribute& attribute : entry.attributes) {
    if (foundation::equals_ignore_case(attribute.name, name)) return &attribute;
  }
  return nullptr;
}

// Compares bytes position by position, so the same values in another order count as a change.
bool same_values(const store::EntryAttribute& stored, const std::vector<store::EntryValue>& values) {
  if (stored.values.size() != values.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (stored.values[i].bytes != values[i].bytes) return false;
  }
  return true;
}

}  // namespace

// Builds the entry in memory, classes first and form fields after, and hands it to the bank in one
// add; a refusal by any check before that leaves the store untouched.
std::string cmd_do_create(AdminRequest& request, int) {
  const std::string dn = var(request, "dn");
  const std::string parent = var(request, "parent_dn");
  const std::string structure = var(request, "structure");
  if (dn.empty() && parent.empty()) return failed(request, "Missing 'dn' field");
  if (structure.empty()) return failed(request, "Missing 'objectClass' field");
  // "cn=a" with the parent "dc=x" gives "cn=a,dc=x"; when only one of the two is filled in, it is
  // taken as the full DN.
  const std::string new_dn = parent.empty() ? dn : dn.empty() ? parent : dn + "," + parent;
  // Only tests that the DN can be parsed; the normal form is dropped and the name goes on as it
  // was typed.
  if (!store::dn_normal_form(new_dn)) return failed(request, "Invalid DN {" + esc(new_dn) + "}");
  const DirectoryView view = DirectoryView::current(request.user.get());
  // The add right is asked for the new DN itself, not for its parent.
  if ((view.rights(new_dn) & ldap::kRightAdd) == 0) {
    return failed(request, "Sorry you do not have access to create DN {" + esc(new_dn) + "}");
  }
  store::Entry entry;
  const std::string& objectclass = view.schema().objectclass_name();
  for (const std::string& name : split_names(structure)) store::db_entry_add_text(entry, store::kTagAdd, objectclass, name);
  const int level = view.hidden_level(new_dn);
  for (const FormAttribute& attribute : form_attributes(request)) {
    // The classes come from `structure` alone; a field of the class
    // attribute would list them twice.
    if (attribute.values.empty() || foundation::equals_ignore_case(attribute.name, objectclass)) continue;
    // A hidden field is logged and left out, and the create goes on with the remaining fields.
    if (view.field_hidden(attribute.name, level)) {
      foundation::log_info("HTTP:%s: Attempting to Create a Hidden Field and not allowed access {%s}",
                           request.identity.c_str(), attribute.name.c_str());
      continue;
    }
    store::db_entry_add_list(entry, store::kTagAdd, attribute.name, attribute.values);
  }
  const store::StoreResult result = view.bank->add(nullptr, new_dn, std::move(entry), author(request), request.operation_context);
  if (!result.ok()) {
    return failed(request, foundation::string_format("Failed to Create Record (error=%d) (%s)", result.code,
                                                     esc(result.message).c_str()));
  }
  // From here `dn` holds the full name, so `parent_dn` must go: with both set, another create
  // would join them again into "cn=a,dc=x,dc=x".
  request.variables.set("dn", new_dn);
  request.variables.remove_exact("parent_dn");
  return template_path(request, "user", "item.tpl");
}

std::string cmd_do_delete(AdminRequest& request, int) {
  const std::string dn = var(request, "dn");
  if (dn.empty()) return failed(request, "Missing 'dn' field");
  const DirectoryView view = DirectoryView::current(request.user.get());
  if ((view.rights(dn) & ldap::kRightDel) == 0) {
    return failed(request, foundation::string_format("Failed to delete '%s' : You do not have delete access to dn=%s (error=%d)",
                                                     esc(dn).c_str(), esc(dn).c_str(), 50));
  }
  const store::StoreResult result = view.bank->remove(nullptr, dn);
  if (!result.ok()) {
    return failed(request, foundation::string_format("Failed to delete '%s' : %s (error=%d)", esc(dn).c_str(),
                                                     esc(result.message).c_str(), result.code));
  }
  // The message is put together as markup-ready text, so the DN is escaped here as it is in the
  // error texts.
  request.variables.set("msg", "'" + esc(dn) + "' has been successfully removed");
  return "user/ok.tpl";
}

// Each attribute the form names becomes one replace with all its values (or
// a delete when every value was emptied), so a multi-valued attribute keeps
// every value the page showed. A binary value is never overwritten by the
// page's "(binary data)" placeholder: only an uploaded file replaces it.
std::string cmd_do_modify(AdminRequest& request, int) {
  const std::string dn = var(request, "dn");
  // Unlike the other failures of this command, a missing DN returns to the item page with `error`
  // set.
  if (dn.empty()) {
    request.variables.set("error", "Missing 'dn' field");
    return template_path(request, "user", "item.tpl");
  }
  const DirectoryView view = DirectoryView::current(request.user.get());
  if ((view.rights(dn) & ldap::kRightModify) != ldap::kRightModify) {
    return failed(request, foundation::string_format("Failed to Modify '%s' : You do not have modify access to dn=%s (error=%d)",
                                                     esc(dn).c_str(), esc(dn).c_str(), 50));
  }
  const int level = view.hidden_level(dn);
  std::vector<FormAttribute> attributes = form_attributes(request);
  // Hidden fields leave the list before the plan runs, so a forged or stale field can neither
  // replace nor delete a value the user may not see.
  std::erase_if(attributes, [&](const FormAttribute& attribute) {
    if (!view.field_hidden(attribute.name, level)) return false;
    foundation::log_info("HTTP:%s: Attempting to Modify a Hidden Field and not allowed access {%s}",
                         request.identity.c_str(), attribute.name.c_str());
    return true;
  });
  // Works out the changes against the stored entry that modify_planned() passes in. It captures
  // the local list by reference, so it must not outlive this call.
  auto plan = [&](const store::Entry& stored, store::Entry& changes) -> store::StoreResult {
    for (const FormAttribute& attribute : attributes) {
      const store::EntryAttribute* current = stored_attribute(stored, attribute.name);
      const bool binary = current && std::any_of(current->values.begin(), current->values.end(), value_is_binary);
      // One binary value makes the whole attribute binary. Without an upload it is skipped, even
      // when its form field came back blank, because the page could not show the real bytes.
      if (binary && !attribute.uploaded) continue;
      std::vector<store::EntryValue> values = attribute.values;
      // A replace carries the complete list, so the stored values go in front of the new one:
      // stored a, b plus added c is sent as a, b, c. Leaving them out would drop a and b.
      if (attribute.added && current) values.insert(values.begin(), current->values.begin(), current->values.end());
      if (values.empty()) {
        // The delete is sent only for an attribute the entry has; a field that was blank and stays
        // blank makes no change.
        if (current) changes.attributes.push_back({store::kTagDelete, store::kStateUnchecked, attribute.name, {}});
        continue;
      }
      // Resubmitting an untouched form therefore yields no replace for its unchanged attributes.
      if (current && same_values(*current, values)) continue;
      changes.attributes.push_back({store::kTagReplace, store::kStateUnchecked, attribute.name, std::move(values)});
    }
    return {};
  };
  const store::StoreResult result = view.bank->modify_planned(nullptr, dn, plan, author(request), request.operation_context);
  if (!result.ok()) {
    return failed(request, foundation::string_format("Failed to Modify '%s' : %s (error=%d)", esc(dn).c_str(),
                                                     esc(result.message).c_str(), result.code));
  }
  return template_path(request, "user", "item.tpl");
}

// Renames an entry, moves it below `newsuperior`, or does both in one call to the bank.
std::string cmd_do_modrn(AdminRequest& request, int) {
  const std::string dn = var(request, "dn");
  if (dn.empty()) return failed(request, "Missing 'dn' field");
  const std::string new_rdn = var(request, "newrdn");
  const std::string new_superior = var(request, "newsuperior");
  // Any answer of is_true() other than 1 keeps the old RDN value.
  const bool delete_old = request.variables.is_true("deleteoldrdn") == 1;
  const DirectoryView view = DirectoryView::current(request.user.get());
  const std::string parent(store::dn_parent(dn));
  // The right is asked for the parent the entry leaves and, when one is given, for the superior it
  // moves to; both must grant it.
  const bool allowed = (view.rights(parent) & ldap::kRightModrn) != 0 &&
                       (new_superior.empty() || (view.rights(new_superior) & ldap::kRightModrn) != 0);
  if (!allowed) {
    return failed(request, foundation::string_format("Failed to ModRND '%s' : You do not have MODRN access to dn=%s (error=%d)",
                                                     esc(dn).c_str(), esc(dn).c_str(), 50));
  }
  // Stays nullopt when no new superior was sent, which differs from passing an empty one. The view
  // points into `new_superior`, which lives until the function returns.
  std::optional<std::string_view> superior;
  if (!new_superior.empty()) superior = new_superior;
  const store::StoreResult result = view.bank->rename(nullptr, dn, new_rdn, delete_old, superior);
  if (!result.ok()) {
    return failed(request, foundation::string_format("Failed to ModRND '%s' : %s (error=%d)", esc(dn).c_str(),
                                                     esc(result.message).c_str(), result.code));
  }
  const std::string& under = new_superior.empty() ? parent : new_superior;
  // The item page needs the new name: "cn=a,ou=x" renamed to "cn=b" becomes "cn=b,ou=x", or
  // "cn=b,ou=y" with the new superior "ou=y". Without any parent the RDN stands alone, so that no
  // trailing comma appears.
  request.variables.set("dn", under.empty() ? new_rdn : new_rdn + "," + under);
  return template_path(request, "user", "item.tpl");
}

std::string cmd_add_schema(AdminRequest& request, int) {
  const std::string name = var(request, "schema");
  const DirectoryView view = DirectoryView::current(request.user.get());
  const schema::SchemaStructure* structure = view.schema().structure_by_name(name);
  // An unknown name leaves `structure` as it was, so the classes picked so far survive the error.
  if (!structure) {
    request.variables.set("error", "Could not locate Schema {" + esc(name) + "}");
    return template_path(request, "user", "create.tpl");
  }
  const std::string current = var(request, "structure");
  std::vector<std::string> names = split_names(current);
  // Compared without case, so picking a listed class again changes nothing.
  const bool listed = std::any_of(names.begin(), names.end(),
                                  [&](const std::string& n) { return foundation::equals_ignore_case(n, name); });
  if (current.empty()) {
    request.variables.set("structure", structure->name);
  } else if (!listed) {
    // The schema's own spelling is appended, not the one the request used.
    request.variables.set("structure", current + "," + structure->name);
  }
  return template_path(request, "user", "create.tpl");
}

std::string cmd_del_schema(AdminRequest& request, int) {
  const std::string name = var(request, "schema");
  // A blank name removes nothing and simply draws the form again.
  if (!name.empty()) {
    std::string kept;
    // The list is rebuilt with single commas whatever separated it before: "top, person mail"
    // without "PERSON" becomes "top,mail".
    for (const std::string& n : split_names(var(request, "structure"))) {
      if (foundation::equals_ignore_case(n, name)) continue;
      if (!kept.empty()) kept += ',';
      kept += n;
    }
    if (kept.empty()) {
      // When the last class goes, the variable is removed instead of being left behind empty.
      request.variables.remove_exact("structure");
    } else {
      request.variables.set("structure", kept);
    }
  }
  return template_path(request, "user", "create.tpl");
}

std::string cmd_search(AdminRequest& request, int) { return template_path(request, "user", "search.tpl"); }

}  // namespace kestrune::web
