// Value checks of entry validation: the rules a field's definition puts on
// each value (count, size, MATCH pattern, syntax) and the coding of password
// values. The store's entry-level validation (store/entry_validation.h)
// applies these to every attribute; they live here because they need only
// the field definition, and the data manager re-checks stored values against
// a changed definition with the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "schema/schema.h"

namespace kestrune::schema {

// Result codes of validation, by what they mean here: the RFC 4511
// (appendix A) codes client libraries turn into their exception classes,
// named from the one table of foundation/result.h.
inline constexpr int kValid = foundation::kLdapSuccess;
inline constexpr int kOperationsError = foundation::kLdapOperationsError;          // a hashing failure
inline constexpr int kUnknownAttribute = foundation::kLdapUndefinedAttributeType;  // no field of that name
inline constexpr int kValueConstraint = foundation::kLdapConstraintViolation;      // too many values, too large
inline constexpr int kBadValue = foundation::kLdapInvalidAttributeSyntax;          // syntax or MATCH pattern
inline constexpr int kObjectClassViolation = foundation::kLdapObjectClassViolation;
inline constexpr int kAttributeNotAllowed = kObjectClassViolation;
// An objectClass value naming no class is a bad value of that attribute, as
// slapd answers it.
inline constexpr int kUnknownObjectClass = kBadValue;
inline constexpr int kNoObjectClass = kObjectClassViolation;
inline constexpr int kMissingRequired = kObjectClassViolation;

// 19 with "%s - Is only allow 1 value" when a SINGLE-VALUE field is given
// `count` values, two or more; else success.
foundation::Result check_value_count(const SchemaField& field, size_t count);

// Checks one value as the store holds it (a text value ends with the
// terminating zero its length counts; a binary value is exactly its bytes)
// and codes a password value in place. Returns 0, 19 (too large), 21 (bad
// syntax, not UTF-8 in a string, MATCH pattern) or 1 with its one-line
// message. Messages name the field and the value cut after 50 characters,
// every octet outside printable ASCII written as \XX (a control byte or a
// cut UTF-8 sequence would break the client decoding the message); for
// coded fields the value is masked, so a rejected password never reaches a
// client reply or a log line.
foundation::Result check_value(const SchemaField& field, std::string& bytes);

// Re-check of stored texts against a new definition of their field, when the
// schema changed: 0 when all pass, else 19 or 21. Coding is not applied.
int recheck_values(const SchemaField& definition, const std::vector<std::string_view>& texts);

// The operation context's client address: lower-cased, at most 511 characters.
std::string lower_case_client_address(std::string_view address);

}  // namespace kestrune::schema
