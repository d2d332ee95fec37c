// Password coding of CODED_* field values; see password_coding.h.
#include "schema/password_coding.h"

#include "foundation/log.h"
#include "foundation/md5.h"

namespace kestrune::schema {

// The flags are tested in a fixed order and the first hit wins: a field with flags 0xA00
// (CODED_SHA and CODED_MD5) codes as SHA.
std::optional<foundation::PasswordScheme> field_password_scheme(const SchemaField& field) {
  using foundation::PasswordScheme;
  if (field.flags & kFlagCodedSsha) return PasswordScheme::kSsha;
  if (field.flags & kFlagCodedSha) return PasswordScheme::kSha;
  if (field.flags & kFlagCodedMd5) return PasswordScheme::kMd5;
  if (field.flags & kFlagCodedCrypt) return PasswordScheme::kCrypt;
  return std::nullopt;
}

// Ask this before code_password, which does not look for a tag itself and would hash an already
// tagged value a second time.
bool needs_password_coding(const SchemaField& field, std::string_view value) {
  return field.coded() && !foundation::has_password_tag(value);
}

foundation::Result code_password(const SchemaField& field, std::string_view value, std::string& coded) {
  using foundation::PasswordScheme;
  coded.clear();
  const auto scheme = field_password_scheme(field);
  if (!scheme) {
    coded.assign(value);
    return {};
  }
  // Every failure leaves through here, so a partly built form is never handed back: `coded` is
  // emptied before the error is returned.
  auto fail = [&](const char* text) {
    foundation::log_error("SCHEMA: %s", text);
    coded.clear();
    return foundation::Result{foundation::kLdapOperationsError, text};
  };
  switch (*scheme) {
    case PasswordScheme::kSha:
      coded = "{sha}" + foundation::sha_form(value);
      break;
    case PasswordScheme::kMd5:
      coded = "{md5}" + foundation::md5_hex(value);
      // Five characters of "{md5}" and 32 hex digits for the 16-byte digest; any other length
      // means no usable hash was made.
      if (coded.size() != 5 + 32) return fail("MD5 error information");
      break;
    case PasswordScheme::kSsha:
    case PasswordScheme::kCrypt: {
      std::string form;
      if (!foundation::make_ssha(value, {}, form))
        return fail("SSHA hashing debug and error information (no random salt available)");
      coded = "{ssha}" + form;
      break;
    }
  }
  // The limit counts the tag as well: 5000 characters pass, 5001 fail.
  if (coded.size() > kMaxCodedLength) return fail("SHA hashing debug and error information (coded form too long)");
  return {};
}

}  // namespace kestrune::schema
