// Request bodies of the LDAP client: the same envelopes the server reads, so
// the tests and the directory pull speak exactly what standard servers expect.
#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

// Builds request bodies from the inside out: each nested part is filled in its own buffer and then
// wrapped into its parent, since BER writes a length ahead of the contents. The bodies carry no
// message id or operation tag; ldap_send_message adds those. The order of the puts matters,
// because the reader finds fields by position.
BerBuffer ldap_encode_bind_request(std::string_view name, std::string_view password) {
  BerBuffer body;
  body.put_integer(3);
  body.put_octet_string(name);
  body.put_primitive(0x80, password);  // simple authentication [0]
  return body;
}

BerBuffer ldap_encode_modify_request(std::string_view dn, std::span<const LdapChange> changes) {
  BerBuffer list;
  for (const LdapChange& change : changes) {
    BerBuffer values;
    for (const std::string& value : change.values) values.put_octet_string(value);
    BerBuffer modification;
    modification.put_octet_string(change.type);
    // The SET is written even with no values, which is how LDAP asks to delete a whole attribute.
    modification.wrap(values, kBerSet);
    BerBuffer one;
    one.put_enumerated(static_cast<std::uint32_t>(change.operation));
    one.wrap(modification, kBerSequence);
    list.wrap(one, kBerSequence);
  }
  BerBuffer body;
  body.put_octet_string(dn);
  body.wrap(list, kBerSequence);
  return body;
}

BerBuffer ldap_encode_add_request(std::string_view dn, std::span<const LdapAttribute> attributes) {
  BerBuffer list;
  for (const LdapAttribute& attribute : attributes) ldap_put_entry_attribute(list, attribute.type, attribute.values);
  BerBuffer body;
  body.put_octet_string(dn);
  body.wrap(list, kBerSequence);
  return body;
}

BerBuffer ldap_encode_delete_request(std::string_view dn) {
  BerBuffer body;
  // Raw octets without a tag or length: the envelope's operation tag takes their place, so this
  // body must be sent with `constructed` false.
  body.put_bytes(dn);
  return body;
}

BerBuffer ldap_encode_modify_dn_request(std::string_view dn, std::string_view new_rdn, bool delete_old_rdn,
                                        std::optional<std::string_view> new_superior) {
  BerBuffer body;
  body.put_octet_string(dn);
  body.put_octet_string(new_rdn);
  body.put_boolean(delete_old_rdn);
  // Presence decides, not length: an empty superior is still sent, while nullopt leaves the entry
  // under its present parent.
  if (new_superior) body.put_primitive(0x80, *new_superior);
  return body;
}

BerBuffer ldap_encode_compare_request(std::string_view dn, std::string_view attribute, std::string_view value) {
  BerBuffer assertion;
  assertion.put_octet_string(attribute);
  assertion.put_octet_string(value);
  BerBuffer body;
  body.put_octet_string(dn);
  body.wrap(assertion, kBerSequence);
  return body;
}

}  // namespace kestrune::ldap
