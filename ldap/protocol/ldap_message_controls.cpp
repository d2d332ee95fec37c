// Request controls the server understands (server-side sort, virtual list
// view, paged results) and the values of the response controls it sends.
// Every value comes from the peer: a value that does not have the expected
// shape is reported as undecodable, never read past.
#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

// Turns the controls of a decoded request into plain structs and builds the values of the
// answering controls. ldap_parse_controls copies out each control's value as raw BER octets; the
// other parsers take such a value, decode it again with ber_decode and check element kinds before
// reading fields. They reset their output first, so after a false return it may be empty or partly
// filled. The encoders fill a buffer and wrap it last.
std::vector<LdapControl> ldap_parse_controls(const BerList& controls) {
  std::vector<LdapControl> out;
  for (std::size_t i = 0; i < controls.count(); ++i) {
    const BerList* control = controls.list(i);
    if (!control || control->kind(0) != kBerKindString) continue;
    LdapControl parsed;
    parsed.oid.assign(control->string(0));
    // Both remaining fields are optional, so the position moves on only past a BOOLEAN: {oid,
    // value} finds the value at 1, {oid, TRUE, value} at 2.
    std::size_t next = 1;
    if (const BerElement* e = control->at(next); e && e->tag == kBerBoolean) {
      parsed.critical = e->number != 0;
      ++next;
    }
    if (const BerElement* e = control->at(next); e && e->tag == kBerOctetString) {
      // Tells a control sent with an empty value from one sent without any, as the string is empty
      // in both cases.
      parsed.has_value = true;
      parsed.value = e->data;
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

bool ldap_parse_sort_request(std::string_view value, std::vector<LdapSortKey>& keys) {
  keys.clear();
  std::unique_ptr<BerList> list = ber_decode(value);
  if (!list || list->failed()) return false;
  for (std::size_t i = 0; i < list->count(); ++i) {
    const BerList* key = list->list(i);
    if (!key || key->kind(0) != kBerKindString) return false;
    LdapSortKey parsed;
    parsed.attribute.assign(key->string(0));
    for (std::size_t k = 1; k < key->count(); ++k) {
      const BerElement* e = key->at(k);
      // The context tags, not the positions, tell the optional fields apart, so either may be
      // absent; other tags are ignored.
      if (e->identifier == 0x80) parsed.ordering_rule = e->data;
      if (e->identifier == 0x81) parsed.reverse = key->number(k) != 0;
    }
    keys.push_back(std::move(parsed));
  }
  return true;
}

bool ldap_parse_list_view_request(std::string_view value, LdapListViewRequest& request) {
  request = LdapListViewRequest{};
  std::unique_ptr<BerList> list = ber_decode(value);
  if (!list || list->failed()) return false;
  if (list->kind(0) != kBerKindNumber || list->kind(1) != kBerKindNumber || !list->at(2)) return false;
  request.before_count = list->number(0);
  request.after_count = list->number(1);
  // Element 2 is a CHOICE: [0] holding the list {1, 50} gives offset 1 and content count 50, and
  // the other form is read as a string.
  if (list->class_marker(2) == 0 && list->list(2)) {
    const BerList* offset = list->list(2);
    if (offset->kind(0) != kBerKindNumber || offset->kind(1) != kBerKindNumber) return false;
    request.by_offset = true;
    request.offset = offset->number(0);
    request.content_count = offset->number(1);
  } else {
    request.assertion_value.assign(list->string(2));
  }
  return true;
}

bool ldap_parse_paged_results(std::string_view value, LdapPagedResults& request) {
  request = LdapPagedResults{};
  std::unique_ptr<BerList> list = ber_decode(value);
  if (!list || list->failed() || list->kind(0) != kBerKindNumber) return false;
  request.size = list->number(0);
  request.cookie.assign(list->string(1));
  return true;
}

std::string ldap_encode_sort_response(int sort_result) {
  BerBuffer value;
  value.put_enumerated(static_cast<std::uint32_t>(sort_result));
  // Wrapping comes last because it encloses what the buffer holds so far; result 0 becomes 30 03
  // 0A 01 00.
  value.rewrap(kBerSequence);
  return value.release();
}

std::string ldap_encode_list_view_response(std::uint32_t target_position, std::uint32_t content_count,
                                           int list_view_result) {
  BerBuffer value;
  value.put_integer(target_position);
  value.put_integer(content_count);
  value.put_enumerated(static_cast<std::uint32_t>(list_view_result));
  value.rewrap(kBerSequence);
  return value.release();
}

}  // namespace kestrune::ldap
