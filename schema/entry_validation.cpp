// Value checks of entry validation; see entry_validation.h.
#include "schema/entry_validation.h"

#include <cstdio>

#include "foundation/strings.h"
#include "schema/password_coding.h"

namespace kestrune::schema {

namespace {

// Tests values against a field definition and answers with the code of the first rule that fails.
// check_value takes one incoming value through size, pattern, password coding and syntax in that
// order, and may replace the caller's bytes with the coded form. recheck_values runs the size,
// pattern and syntax tests over stored texts, without coding or messages and with looser syntax
// for strings and booleans. Both drop a text's terminating zero before looking at its characters
// but count it in the length.
constexpr size_t kMessageValueCut = 50;
constexpr size_t kMatchValueCut = 511;

// Removes one zero at most; a second one stays in the text, where string_ok rejects it as a
// control byte. The result is a view into the caller's bytes.
std::string_view without_zero(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  return bytes;
}

std::string printable(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    // The backslash is escaped as well, to \5C, so that a real one cannot be confused with the
    // start of an escape. A line feed becomes \0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string value_message(const SchemaField& field, std::string_view value, const char* what) {
  // The cut is made before escaping, so 50 bytes can show as up to 150 characters.
  std::string shown = field.coded() ? std::string("********") : printable(value.substr(0, kMessageValueCut));
  return field.name + "=" + shown + " - " + what;
}

bool string_ok(std::string_view text) {
  for (unsigned char c : text)
    if (!((c >= 32 && c != 127) || c == '\r' || c == '\n')) return false;
  return true;
}

bool only(std::string_view text, std::string_view allowed_extra) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || allowed_extra.find(c) != std::string_view::npos)) return false;
  return true;
}

// A bit string: a quote, "0"/"1" digits, a quote, "B", nothing after.
bool bit_string_body_ok(std::string_view text) {
  // Starts after the opening quote, which syntax_failure has already checked.
  size_t pos = 1;
  while (pos < text.size() && (text[pos] == '0' || text[pos] == '1')) ++pos;
  // The size test comes first and makes both index reads valid. For '101'B the digits end at 4 and
  // 4 + 2 is the size, 6; with no digits, ''B also passes.
  return pos + 2 == text.size() && text[pos] == '\'' && text[pos + 1] == 'B';
}

// Every part between unescaped commas names an attribute: "cn=a\,b,dc=x" is
// two parts, not three.
bool dn_layout_ok(std::string_view text) {
  bool has_equals = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '=') has_equals = true;
    if (text[i] == ',') {
      if (!has_equals) return false;
      has_equals = false;
    }
  }
  // The last part has no comma after it, so it is judged here. Empty text and a trailing comma, as
  // in "cn=a,", both fail.
  return has_equals;
}

bool dn_characters_ok(std::string_view text) {
  for (unsigned char c : text)
    if (c < 32 || c > 126) return false;
  return true;
}

// The syntax rule of the field's type; nullptr when the text passes.
const char* syntax_failure(const SchemaField& field, std::string_view text, bool recheck) {
  switch (field.type) {
    case kTypeBinary:
    case kTypeTime:
      return nullptr;
    case kTypeString:
      if (!string_ok(text)) return "Invalid characters - String";
      // A directory string is UTF-8 (RFC 4517 3.3.6). Stored texts re-checked
      // after a schema change keep the rule they were stored under.
      return recheck || foundation::is_valid_utf8(text) ? nullptr : "Invalid UTF-8 - String";
    case kTypeBitString:
      // The empty test must come first, since text[0] may not be read from an empty view.
      if (text.empty() || text[0] != '\'') return "Expected first charcter to be '";
      return bit_string_body_ok(text) ? nullptr : "Invalid characters - Bit String";
    case kTypeOidString:
      return only(text, "-.") ? nullptr : "Invalid characters - IOD String";
    case kTypeDn:
      if (!dn_characters_ok(text)) return "Invalid characters - DN";
      return dn_layout_ok(text) ? nullptr : "Invalid DN layout - DN";
    case kTypeBool:
      // Stored booleans pass unexamined on a re-check; new ones must meet the integer rule below.
      if (recheck) return nullptr;
      [[fallthrough]];
    case kTypeInteger:
      return only(text, "-") ? nullptr : "Invalid characters - INTERGER";
    default:
      return "Unknown Base Type??";
  }
}

bool too_large(const SchemaField& field, size_t length) {
  // A max_length of zero or less means no limit, and a value exactly at the limit passes.
  return field.max_length > 0 && static_cast<size_t>(field.max_length) < length;
}

bool matches_pattern(const SchemaField& field, std::string_view text) {
  // A pattern applies only when the flag is set and a pattern is present; otherwise every text
  // passes.
  if (!(field.flags & kFlagMatch) || !field.match) return true;
  return foundation::pattern_list_match(*field.match, text.substr(0, kMatchValueCut));
}

}  // namespace

foundation::Result check_value_count(const SchemaField& field, size_t count) {
  if (field.single_value() && count >= 2) return {kValueConstraint, field.name + " - Is only allow 1 value"};
  return {};
}

foundation::Result check_value(const SchemaField& field, std::string& bytes) {
  const bool binary = field.type == kTypeBinary;
  std::string_view text = binary ? std::string_view(bytes) : without_zero(bytes);
  // A text value's length counts its terminating zero, whether or not the
  // caller supplied one.
  const size_t length = binary ? bytes.size() : text.size() + 1;
  if (too_large(field, length)) return {kValueConstraint, value_message(field, text, "is too large")};
  if (!matches_pattern(field, text)) {
    return {kBadValue, value_message(field, text, "Not match '") + field.match.value_or("") + "'"};
  }
  if (!binary && needs_password_coding(field, text)) {
    std::string coded;
    foundation::Result coding = code_password(field, text, coded);
    if (!coding.ok()) return {kOperationsError, std::move(coding.message)};
    bytes = coded;
    bytes.push_back('\0');
    text = without_zero(bytes);
  }
  if (const char* failure = syntax_failure(field, text, false)) return {kBadValue, value_message(field, text, failure)};
  return {};
}

// Stops at the first failure, with the count tested before any value. The texts are views and are
// not altered.
int recheck_values(const SchemaField& definition, const std::vector<std::string_view>& texts) {
  if (definition.single_value() && texts.size() > 1) return kValueConstraint;
  for (std::string_view stored : texts) {
    const bool binary = definition.type == kTypeBinary;
    std::string_view text = binary ? stored : without_zero(stored);
    if (too_large(definition, binary ? text.size() : text.size() + 1)) return kValueConstraint;
    if (!matches_pattern(definition, text)) return kBadValue;
    if (syntax_failure(definition, text, true) != nullptr) return kBadValue;
  }
  return kValid;
}

std::string lower_case_client_address(std::string_view address) {
  return foundation::lower_copy(address.substr(0, 511));
}

}  // namespace kestrune::schema
