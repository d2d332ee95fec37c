// Password coding of field values: a field flagged CODED_* never keeps a
// password in clear. Values arriving in clear are replaced by their hash form
// before they are stored; values that already carry a scheme tag are kept, so
// imports and replication can carry hashes between servers unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/password_schemes.h"
#include "foundation/result.h"
#include "schema/schema.h"

namespace kestrune::schema {

// The scheme a field codes with, taking the flags in the precedence
// CODED_SSHA, CODED_SHA, CODED_MD5, CODED_CRYPT; none for a plain field.
std::optional<foundation::PasswordScheme> field_password_scheme(const SchemaField& field);

// Longest coded form handed back; longer results count as a failure.
inline constexpr size_t kMaxCodedLength = 5000;

// Codes `value` (without a terminating zero) for `field` into `coded`
// ("{ssha}...", "{sha}...", "{md5}..."). Returns success, or 1 with the
// one-line reason and an error line in the log (the value itself is never
// logged). A field without a CODED flag copies the value unchanged.
//
// CODED_CRYPT fields are coded "{ssha}": the crypt scramble can be turned
// back into the password, so writing it anew would store passwords in clear
// in all but name. Existing "{crypt}" values still verify.
foundation::Result code_password(const SchemaField& field, std::string_view value, std::string& coded);

// True when `value` needs coding for `field`: the field is coded and the
// value does not yet begin (without case) with "{SSHA}", "{SHA}", "{crypt}"
// or "{MD5}".
bool needs_password_coding(const SchemaField& field, std::string_view value);

}  // namespace kestrune::schema
