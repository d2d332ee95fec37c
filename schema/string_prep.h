// String preparation of values before they are matched (RFC 4518): the one
// form in which filters, compare, the equality index and DN comparison see
// a text, so "JOSÉ  Müller " and "josé müller" are one value everywhere.
//
// The one idea: preparation is a pure function of the text and the rule's
// kind, idempotent, and defined for any octets. Text that is not UTF-8 (a
// value may hold any bytes) is only ASCII-folded, never rejected, so a
// match on it behaves as it always did.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::schema {

enum class PrepKind {
  kCaseIgnore,  // NFKC, Unicode case folding, insignificant space
  kCaseExact,   // NFKC, insignificant space
  kTelephone,   // case folded, every space and hyphen removed
  kNumeric,     // every space removed
};

// Where a text sits in a substring assertion: the blanks at a part's inner
// ends are significant (one blank stays), those at the value's ends are not.
enum class PrepPart { kWhole, kInitial, kAny, kFinal };

// The prepared form. Insignificant space: leading and trailing blanks go,
// every inner run of blanks counts as one blank (RFC 4518 2.6.1 compared
// as equality does).
std::string string_prep(std::string_view text, PrepKind kind, PrepPart part = PrepPart::kWhole);

// True when every octet is below 0x80.
bool is_ascii_text(std::string_view text);

}  // namespace kestrune::schema
