// The filter text reader; see filter_text.h.
#include "ldap/client/filter_text.h"

#include <vector>

namespace kestrune::ldap {
namespace {

// Turns a filter text into BER by recursive descent: item() reads one parenthesised group and
// either calls itself for the operands of "&", "|" and "!" or lets test() read a single
// comparison. The read position and the first failure reason are members of the reader, so a
// failing step just returns false up the chain. Each group is encoded into a buffer of its own and
// then wrapped into the caller's, because a BER length stands before its contents. The caller's
// filter receives bytes only after the whole text was accepted.
constexpr int kDepthLimit = 64;
// Context tags of the LDAP Filter CHOICE. Presence is the primitive 0x87, not a constructed 0xA7,
// because its contents are the bare attribute name.
constexpr std::uint8_t kAnd = 0xA0, kOr = 0xA1, kNot = 0xA2, kEquality = 0xA3, kSubstrings = 0xA4;
constexpr std::uint8_t kGreaterOrEqual = 0xA5, kLessOrEqual = 0xA6, kPresent = 0x87, kApproximate = 0xA8;
constexpr std::uint8_t kExtensible = 0xA9;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Wants exactly one filter with nothing but blanks around it: "(a=1)(b=2)" stops after the first
  // item and is refused.
  bool filter(BerBuffer& out, std::string& error) {
    skip_blanks();
    if (!item(out, 0)) {
      error = error_.empty() ? "not a filter" : error_;
      return false;
    }
    skip_blanks();
    if (at_ != text_.size()) {
      error = "text after the filter";
      return false;
    }
    return true;
  }

 private:
  // The first reason wins, so the message names the innermost failure and not a consequence of it.
  bool fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Depth starts at 0, so 65 nested groups pass and the 66th is refused. The limit bounds the
  // recursion, and with it the stack, on deeply nested text.
  bool item(BerBuffer& out, int depth) {
    if (depth > kDepthLimit) return fail("the filter nests too deeply");
    if (!take('(')) return fail("a filter item must begin with \"(\"");
    skip_blanks();
    bool ok;
    if (at_ < text_.size() && (text_[at_] == '&' || text_[at_] == '|')) {
      std::uint8_t tag = text_[at_++] == '&' ? kAnd : kOr;
      BerBuffer children;
      skip_blanks();
      while (at_ < text_.size() && text_[at_] == '(') {
        if (!item(children, depth + 1)) return false;
        skip_blanks();
      }
      // The operands are encoded one after another in `children`; with none, the element is a tag
      // with length 0.
      out.wrap(children, tag);  // "(&)" is the absolute true filter of RFC 4526
      ok = true;
    } else if (take('!')) {
      skip_blanks();
      BerBuffer child;
      if (!item(child, depth + 1)) return false;
      skip_blanks();
      // NOT puts its tag around the complete child element: "(!(a=1))" becomes A2 08 followed by
      // the eight octets of the equality test.
      out.wrap(child, kNot);
      ok = true;
    } else {
      ok = test(out);
    }
    return ok && (take(')') || fail("a filter item must end with \")\""));
  }

  // The value up to ")", "\XX" decoded, split at unescaped "*".
  bool value(std::vector<std::string>& parts) {
    // Starting with one empty part keeps parts.back() valid and makes n stars give n + 1 parts:
    // "a\2Ab*c" yields "a*b" and "c", since a decoded star does not split.
    parts.assign(1, std::string());
    while (at_ < text_.size() && text_[at_] != ')') {
      char c = text_[at_++];
      if (c == '*') {
        parts.emplace_back();
      } else if (c == '\\') {
        if (at_ + 2 > text_.size()) return fail("a \"\\\" escape needs two hex digits");
        int high = hex_digit(text_[at_]), low = hex_digit(text_[at_ + 1]);
        if (high < 0 || low < 0) return fail("a \"\\\" escape needs two hex digits");
        parts.back() += static_cast<char>(high * 16 + low);
        at_ += 2;
      } else if (c == '(') {
        return fail("an unescaped \"(\" in a value");
      } else {
        parts.back() += c;
      }
    }
    // The ")" is left unread, because item() takes it for each kind of group.
    return at_ < text_.size() || fail("the filter ends inside a value");
  }

  bool test(BerBuffer& out) {
    std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '=' && text_[at_] != '<' && text_[at_] != '>' && text_[at_] != '~' &&
           text_[at_] != ')')
      ++at_;
    std::string attribute(text_.substr(start, at_ - start));
    while (!attribute.empty() && (attribute.back() == ' ' || attribute.back() == '\t')) attribute.pop_back();
    if (attribute.empty()) return fail("a filter test needs an attribute");
    if (at_ >= text_.size()) return fail("the filter ends inside a test");
    if (text_[at_] == ')') {  // "(objectClass)"
      out.put_primitive(kPresent, attribute);
      return true;
    }
    char sign = text_[at_++];
    std::uint8_t tag = kEquality;
    if (sign == '>') tag = kGreaterOrEqual;
    if (sign == '<') tag = kLessOrEqual;
    if (sign == '~') tag = kApproximate;
    // The "=" is optional after "<", ">" and "~", so "(age>5)" is encoded just like "(age>=5)".
    if (sign != '=') take('=');
    bool extensible = sign == '=' && !attribute.empty() && attribute.back() == ':';
    std::vector<std::string> parts;
    if (!value(parts)) return false;
    if (extensible) return extensible_match(out, attribute, parts);
    // A star has a meaning only in an equality test. For the other operators the parts are joined
    // again, so "(age>=1*2)" compares with the literal value "1*2".
    if (tag != kEquality || parts.size() == 1) {
      std::string joined = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) joined += "*" + parts[i];
      BerBuffer body;
      body.put_octet_string(attribute);
      body.put_octet_string(joined);
      out.wrap(body, tag);
      return true;
    }
    // "(cn=*)" splits into two empty parts: a presence test, not a substring match.
    if (parts.size() == 2 && parts[0].empty() && parts[1].empty()) {
      out.put_primitive(kPresent, attribute);
      return true;
    }
    BerBuffer components;
    // "(cn=ab*cd*ef)" gives 0x80 "ab", 0x81 "cd" and 0x82 "ef" (initial, any, final). Empty parts
    // are left out, so "ab**ef" equals "ab*ef".
    if (!parts.front().empty()) components.put_primitive(0x80, parts.front());
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
      if (!parts[i].empty()) components.put_primitive(0x81, parts[i]);
    if (!parts.back().empty()) components.put_primitive(0x82, parts.back());
    BerBuffer body;
    body.put_octet_string(attribute);
    body.wrap(components, 0x30);
    out.wrap(body, kSubstrings);
    return true;
  }

  // "attr:dn:rule:=", "attr:rule:=", ":rule:=", "attr:dn:=", "attr:=".
  bool extensible_match(BerBuffer& out, std::string description, const std::vector<std::string>& parts) {
    if (parts.size() != 1) return fail("an extensible match takes no \"*\"");
    description.pop_back();  // the ":" before "="
    std::vector<std::string> words;
    std::size_t from = 0;
    for (;;) {
      std::size_t colon = description.find(':', from);
      // "cn:dn:caseExactMatch" becomes three words; a leading colon gives an empty first word,
      // which means that no attribute was named.
      words.push_back(description.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    std::string attribute = words[0];
    bool dn = false;
    std::string rule;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "dn" || words[i] == "DN") {
        dn = true;
      } else if (rule.empty() && !words[i].empty()) {
        rule = words[i];
      } else {
        // Reached by a second rule name or by an empty word between two colons.
        return fail("a malformed extensible match");
      }
    }
    if (attribute.empty() && rule.empty()) return fail("an extensible match needs an attribute or a rule");
    BerBuffer body;
    if (!rule.empty()) body.put_primitive(0x81, rule);
    if (!attribute.empty()) body.put_primitive(0x82, attribute);
    body.put_primitive(0x83, parts[0]);
    // The flag defaults to false in the protocol, so it is written only when "dn" was given.
    if (dn) body.put_primitive(0x84, std::string(1, '\xFF'));
    out.wrap(body, kExtensible);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

bool ldap_encode_filter_text(std::string_view text, BerBuffer& filter, std::string& error) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    filter.put_primitive(kPresent, "objectClass");
    return true;
  }
  Reader reader(text.substr(first));
  // Encoding into a separate buffer leaves `filter` untouched when the text is refused.
  BerBuffer encoded;
  if (!reader.filter(encoded, error)) return false;
  filter.put_bytes(encoded.view());
  return true;
}

}  // namespace kestrune::ldap
