// BER encoder, decoder, accessors and trace dump (see ber.h for the rules the
// decoder enforces on peer input).
#include "ldap/protocol/ber.h"

#include <cstdarg>

#include "ldap/protocol/ldap_message.h"

namespace kestrune::ldap {

namespace {

// Converts between LDAP values and BER octets and prints decoded trees as trace text. Encoding
// appends tag, length and contents to a byte string; nested elements are built inside out, since a
// length precedes its contents. Decoding first checks a header against the octets at hand, then
// recurses into a tree of lists and elements, with one element budget and a depth limit for the
// whole tree. A failure marks each enclosing list with type -1 and carries the first reason to the
// top. The accessors answer a wrong index or kind with a neutral value.
[[gnu::format(printf, 2, 3)]] void appendf(std::string& out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first formatting pass uses up `args`, so a second list is kept for the case that the text
  // must be formatted again.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // The count excludes the closing zero: 511 characters fit into the small buffer, 512 need the
  // second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
  } else {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    big.resize(static_cast<std::size_t>(n));
    out += big;
  }
  va_end(copy);
}

// Minimal big-endian octets of a 32-bit value read as unsigned, with a zero
// octet in front when the top bit is set, so peers never read it as negative.
std::string integer_contents(std::uint32_t value) {
  std::string octets;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto octet = static_cast<char>((value >> shift) & 0xFF);
    // Leading zero octets are dropped, but the last octet is kept, so 0 is written as 00. 300
    // gives 01 2C, and 128 gives 80, which the line after the loop turns into 00 80.
    if (octets.empty() && octet == 0 && shift != 0) continue;
    octets.push_back(octet);
  }
  if (static_cast<std::uint8_t>(octets[0]) & 0x80) octets.insert(octets.begin(), '\0');
  return octets;
}

// Reads the octets as unsigned, so a single FF is 255 and not -1. An empty view gives 0; callers
// pass at most the last four octets, as more would shift the upper ones out.
std::uint32_t big_endian(std::string_view octets) {
  std::uint32_t value = 0;
  for (unsigned char c : octets) value = (value << 8) | c;
  return value;
}

// Marks the list as failed and returns -1, so a decoding step can report and leave in one
// statement. A reason already set is kept.
long fail(BerList& parent, const char* why) {
  parent.type = -1;
  if (parent.error.empty()) parent.error = why;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- encoder

std::string ber_length_octets(std::size_t length) {
  std::string octets;
  // 127 is written as 7F, 128 as 82 00 80 and 65536 as 83 01 00 00: below 128 the octet is the
  // length itself, otherwise it tells how many length octets follow.
  if (length < 0x80) {
    octets.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    // 0x81 is never written: the two-octet form covers 128..65535, as peers
    // have always received it.
    octets.push_back(static_cast<char>(0x82));
    octets.push_back(static_cast<char>(length >> 8));
    octets.push_back(static_cast<char>(length & 0xFF));
  } else if (length <= 0xFFFFFF) {
    octets.push_back(static_cast<char>(0x83));
    octets.push_back(static_cast<char>(length >> 16));
    octets.push_back(static_cast<char>((length >> 8) & 0xFF));
    octets.push_back(static_cast<char>(length & 0xFF));
  } else {
    octets.push_back(static_cast<char>(0x84));
    octets.push_back(static_cast<char>((length >> 24) & 0xFF));
    octets.push_back(static_cast<char>((length >> 16) & 0xFF));
    octets.push_back(static_cast<char>((length >> 8) & 0xFF));
    octets.push_back(static_cast<char>(length & 0xFF));
  }
  return octets;
}

// The identifier is written as given, so the caller must have set its class and constructed bits.
void BerBuffer::put_header(std::uint8_t identifier, std::size_t length) {
  bytes_.push_back(static_cast<char>(identifier));
  bytes_ += ber_length_octets(length);
}

void BerBuffer::put_bytes(const void* data, std::size_t count) {
  if (count == 0 || data == nullptr) return;
  bytes_.append(static_cast<const char*>(data), count);
}

void BerBuffer::put_integer(std::uint32_t value) { put_primitive(kBerInteger, integer_contents(value)); }

void BerBuffer::put_enumerated(std::uint32_t value) {
  put_primitive(kBerEnumerated, integer_contents(value));
}

void BerBuffer::put_boolean(bool flag) {
  bytes_.push_back(static_cast<char>(kBerBoolean));
  bytes_.push_back(1);
  // LDAP requires FF for true, although BER itself would accept any non-zero octet.
  bytes_.push_back(static_cast<char>(flag ? 0xFF : 0x00));
}

void BerBuffer::put_octet_string(std::string_view text) { put_primitive(kBerOctetString, text); }

void BerBuffer::put_primitive(std::uint8_t identifier, std::string_view contents) {
  put_header(identifier, contents.size());
  put_bytes(contents);
}

// `source` is left unchanged and must be a different buffer: the header is appended first and
// would become part of contents read from the same buffer. rewrap() is the way to enclose a buffer
// in place.
void BerBuffer::wrap(const BerBuffer& source, std::uint8_t identifier) {
  put_header(identifier, source.length());
  bytes_ += source.bytes_;
}

void BerBuffer::rewrap(std::uint8_t identifier) {
  std::string element;
  // Six octets are the largest header: one identifier and up to five for the length.
  element.reserve(bytes_.size() + 6);
  element.push_back(static_cast<char>(identifier));
  element += ber_length_octets(bytes_.size());
  element += bytes_;
  bytes_ = std::move(element);
}

void BerBuffer::rewrap_application(int operation) {
  if (bytes_.empty()) {
    // With no contents the constructed bit is cleared too, since 0x9F masks out 0x60: operation
    // 0x63 is written as 43 00. With contents the constructed bit is kept as passed in.
    put_header(static_cast<std::uint8_t>((operation & 0x9F) | kBerApplication), 0);
  } else {
    rewrap(static_cast<std::uint8_t>((operation | kBerApplication) & 0xFF));
  }
}

// ---------------------------------------------------------------- elements

BerElement::BerElement() = default;
// Destructor and moves are defined where BerList is complete: an element owns its nested list
// through a unique_ptr, which needs the full type to delete it.
BerElement::~BerElement() = default;
BerElement::BerElement(BerElement&&) noexcept = default;
BerElement& BerElement::operator=(BerElement&&) noexcept = default;

// Decides by `tag`, not by `identifier`. The decoder gives each constructed element the sequence
// tag, so these count as lists whatever their class, while a primitive context element keeps its
// full identifier and falls to the default branch.
BerKind BerElement::kind() const {
  switch (tag) {
    case 1:
    case 2:
    case 10:
      return kBerKindNumber;
    case 3:
    case 4:
    case 19:
    case 22:
      return kBerKindString;
    case 16:
      return kBerKindList;
    default:
      return (tag & kBerContext) ? kBerKindContext : kBerKindOther;
  }
}

BerKind BerList::kind(std::size_t i) const {
  const BerElement* e = at(i);
  return e ? e->kind() : kBerKindOther;
}

std::uint32_t BerList::number(std::size_t i) const {
  const BerElement* e = at(i);
  if (!e) return 0;
  switch (e->kind()) {
    case kBerKindNumber:
      return e->number;
    case kBerKindContext:
      // A context tag hides the real type, so the decoder stored raw octets and the number is
      // worked out only here, from the last four at most.
      return big_endian(std::string_view(e->data).substr(e->data.size() > 4 ? e->data.size() - 4 : 0));
    default:
      return 0;
  }
}

bool BerList::has_string(std::size_t i) const {
  BerKind k = kind(i);
  // Context elements count as strings because their type is unknown until the caller, who knows
  // the protocol, reads them. Numbers do not count, although their octets are stored as well.
  return k == kBerKindString || k == kBerKindContext;
}

std::string_view BerList::string(std::size_t i) const {
  // The view points into the element and becomes invalid when the list is changed or destroyed. A
  // missing index or another kind gives an empty view, so has_string() is needed to tell that from
  // an empty string.
  return has_string(i) ? std::string_view(elements[i].data) : std::string_view();
}

long BerList::size(std::size_t i) const {
  const BerElement* e = at(i);
  if (!e) return -1;
  // String kinds count one more than their contents: a five-octet string gives 6, a two-octet
  // integer gives 2. A missing index gives -1.
  return static_cast<long>(e->size) + (has_string(i) ? 1 : 0);
}

int BerList::class_marker(std::size_t i) const {
  const BerElement* e = at(i);
  return e ? e->class_marker : -1;
}

const BerList* BerList::list(std::size_t i) const {
  const BerElement* e = at(i);
  // Null stands both for a missing index and for an element that is not constructed.
  return e ? e->list.get() : nullptr;
}

BerList* BerList::list(std::size_t i) { return i < elements.size() ? elements[i].list.get() : nullptr; }

std::unique_ptr<BerList> BerList::detach_list(std::size_t i) {
  if (i >= elements.size() || !elements[i].list) return nullptr;
  // The nested list is moved out before its element is erased, so ownership passes to the caller.
  // Elements behind it move down by one index.
  std::unique_ptr<BerList> inner = std::move(elements[i].list);
  elements.erase(elements.begin() + static_cast<long>(i));
  return inner;
}

void BerList::remove(std::size_t i) {
  if (i < elements.size()) elements.erase(elements.begin() + static_cast<long>(i));
}

void BerList::clear() {
  elements.clear();
  error.clear();
}

std::vector<std::string> BerList::values() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Numbers and nested lists are passed over, so positions in the result need not match
    // positions in the list.
    if (has_string(i)) out.emplace_back(elements[i].data);
  }
  return out;
}

// ---------------------------------------------------------------- decoder

BerHeader ber_read_header(std::string_view octets) {
  BerHeader h;
  // An identifier and one length octet are the least that can be judged; with fewer the header
  // goes back in its initial state.
  if (octets.size() < 2) return h;
  const auto* p = reinterpret_cast<const std::uint8_t*>(octets.data());
  h.identifier = p[0];
  // Five set tag bits announce a tag number spread over further octets, a form that is not
  // accepted here.
  if ((h.identifier & kBerTagMask) == kBerTagMask) {
    h.status = BerHeaderStatus::kMalformed;
    return h;
  }
  std::uint8_t first = p[1];
  std::size_t header_size = 2;
  std::uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    std::size_t count = first & 0x7F;
    // The indefinite form (count 0) is forbidden in LDAP; more than four
    // octets (and the reserved 0xFF) cannot describe a message we would take.
    if (count == 0 || count > static_cast<std::size_t>(kBerMaxLengthOctets)) {
      h.status = BerHeaderStatus::kMalformed;
      return h;
    }
    if (octets.size() < 2 + count) return h;  // length octets still arriving
    // 82 01 2C gives 300. Padded lengths such as 82 00 05 are accepted and give 5.
    for (std::size_t k = 0; k < count; ++k) length = (length << 8) | p[2 + k];
    if (length == 0xFFFFFFFFull) {
      h.status = BerHeaderStatus::kMalformed;
      return h;
    }
    header_size = 2 + count;
  }
  h.length = length;
  h.header_size = header_size;
  // Points into the caller's octets without a copy, so these must outlive the header.
  h.contents = p + header_size;
  // Subtracting the header size, which is known to fit, avoids a sum that could overflow. Having a
  // status for short input apart from the malformed one lets a reader wait for more octets instead
  // of giving up.
  h.status = length > octets.size() - header_size ? BerHeaderStatus::kShort : BerHeaderStatus::kComplete;
  return h;
}

namespace {

// Appends one element to `parent` and returns the octets it took, header included, or -1. The
// budget is passed by reference, so the count covers the whole tree and many small siblings are
// bounded as well as deep nesting.
long decode_element(const BerHeader& header, BerList& parent, int depth, std::size_t& budget) {
  if (header.status != BerHeaderStatus::kComplete) return fail(parent, "Invalid Length");
  if (depth > kBerMaxDepth) return fail(parent, "Nesting Too Deep");
  if (budget == 0) return fail(parent, "Too Many Elements");
  --budget;
  const std::uint8_t id = header.identifier;
  const auto length = static_cast<std::size_t>(header.length);
  const std::string_view contents(reinterpret_cast<const char*>(header.contents), length);
  const bool application = (id & 0xC0) == kBerApplication;
  // The application tag number is the LDAP operation, and it is stored on the list that contains
  // the element: 0x61 sets type 1, a bind response.
  if (application) parent.type = id & kBerTagMask;

  BerElement element;
  element.identifier = id;
  element.size = length;

  if (id & kBerConstructed) {
    auto inner = std::make_unique<BerList>();
    std::size_t used = 0;
    while (used < length) {
      // A child sees only the contents of its parent, so a length that reaches past the parent's
      // end comes back as short and is refused. Each child takes at least two octets, so the loop
      // advances.
      BerHeader child = ber_read_header(contents.substr(used));
      if (child.status != BerHeaderStatus::kComplete) {
        return fail(parent, child.status == BerHeaderStatus::kMalformed ? "Invalid Header" : "Invalid Length");
      }
      long consumed = decode_element(child, *inner, depth + 1, budget);
      // Copies the inner reason outwards, since the inner list is destroyed on return.
      if (consumed < 0) return fail(parent, inner->error.empty() ? "Invalid Element" : inner->error.c_str());
      used += static_cast<std::size_t>(consumed);
    }
    // Sets and tagged groups are stored as sequences too; the original class and number remain in
    // `identifier` and, for its low four bits, in the marker, so A3 gives 3.
    element.tag = kBerSequenceTag;
    element.class_marker = id & 0x0F;
    element.list = std::move(inner);
  } else if (id & kBerContext) {
    // Keeps the full identifier as the tag: 0x87 stays 0x87 with marker 7.
    element.tag = id;
    element.class_marker = id & 0x0F;
    element.data.assign(contents);
  } else {
    // A primitive application element has no universal type, so its contents are kept as an octet
    // string. This is how the bare DN of a delete request (0x4A) arrives, with marker 10.
    int type = application ? kBerOctetString : (id & kBerTagMask);
    element.tag = type;
    element.class_marker = application ? (id & 0x0F) : -1;
    switch (type) {
      case 1:
      case 2:
      case 10:
        // Only the last four octets make up the number; `data` keeps them all for callers that
        // need the exact contents.
        element.number = big_endian(contents.substr(length > 4 ? length - 4 : 0));
        element.data.assign(contents);
        break;
      case 3:
      case 4:
      case 19:
      case 22:
        element.data.assign(contents);
        break;
      case 5:
      case 6:
      case 9:
      case 17:
      case 23:
      case 24:
        // These types are consumed but not stored, so later elements get lower indexes: in a
        // sequence of integer, NULL and string, the string is at index 1.
        return static_cast<long>(header.header_size + length);
      default:
        return fail(parent, "Unknown Type");
    }
  }
  parent.elements.push_back(std::move(element));
  return static_cast<long>(header.header_size + length);
}

}  // namespace

long ber_decode_element(const BerHeader& header, BerList& parent, int depth) {
  // Each call starts with a full budget, which the recursion below it then shares.
  std::size_t budget = kBerMaxElements;
  return decode_element(header, parent, depth, budget);
}

std::unique_ptr<BerList> ber_decode(std::string_view octets, BerLogFn log, void* log_context) {
  // Null is returned for empty input alone. Other failures give a list with type -1 and a reason,
  // so callers must check for both.
  if (octets.empty()) return nullptr;
  char line[600];
  BerHeader header = ber_read_header(octets);
  if (header.status != BerHeaderStatus::kComplete) {
    if (log) {
      std::snprintf(line, sizeof line, "Invalid Input Data (-2): Size=%d", static_cast<int>(octets.size()));
      log(log_context, true, line);
    }
    auto failed = std::make_unique<BerList>();
    failed->type = -1;
    failed->error = header.status == BerHeaderStatus::kMalformed ? "Invalid Header" : "Invalid Input Data";
    return failed;
  }
  auto list = std::make_unique<BerList>();
  long consumed = ber_decode_element(header, *list, 0);
  if (consumed < 0) {
    if (log) {
      std::snprintf(line, sizeof line, "decoded %d data: {%d}{%s} - Expected Junk Data",
                    static_cast<int>(header.total()), list->id,
                    list->error.empty() ? "no error" : list->error.c_str());
      log(log_context, true, line);
    }
    // The partly filled tree is thrown away and only its reason survives, so a caller cannot work
    // with half a message.
    std::string why = list->error;
    list = std::make_unique<BerList>();
    list->type = -1;
    list->error = why;
    return list;
  }
  // A single constructed element is unwrapped: 30 03 02 01 05 gives a list holding the integer 5,
  // not a list within a list. For an LDAP message this is also the list on which the operation
  // type was recorded.
  if (list->count() == 1 && list->elements[0].list) list = list->detach_list(0);
  if (log) {
    std::snprintf(line, sizeof line, "decoded %d data: {%d}{%s}", static_cast<int>(consumed), list->id,
                  list->error.empty() ? "no error" : list->error.c_str());
    log(log_context, false, line);
  }
  return list;
}

// ---------------------------------------------------------------- dump

namespace {

constexpr const char* kEol = "\r\n";

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Shows printable characters as they are and other octets as decimal numbers, so the octets 41 00
// 42 appear as A<0>B.
void dump_octets(std::string& out, std::string_view prefix, std::string_view data) {
  appendf(out, "%.*s          Data: ", static_cast<int>(prefix.size()), prefix.data());
  for (unsigned char c : data) {
    if (printable(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendf(out, "<%d>", c);
    }
  }
  out += kEol;
}

void dump_list(std::string& out, const BerList& list, std::string_view prefix, int depth) {
  const int pn = static_cast<int>(prefix.size());
  const char* p = prefix.data();
  // Type and id are set for messages, so nested lists that have neither skip these three lines.
  if (list.type != 0 || list.id != 0) {
    // The prefix is a view without a guaranteed closing zero, so each line prints it with an
    // explicit length.
    appendf(out, "%.*sApplication: %d - %s%s", pn, p, list.type, ldap_operation_name(list.type), kEol);
    appendf(out, "%.*s         ID: %d%s", pn, p, list.id, kEol);
    appendf(out, "%.*s      Error: %s%s", pn, p, list.error.empty() ? "NULL" : list.error.c_str(), kEol);
  }
  appendf(out, "%.*s No Entries: %d%s", pn, p, static_cast<int>(list.count()), kEol);
  appendf(out, "%.*s%s", pn, p, kEol);
  const std::string deeper = std::string(prefix) + "     ";
  for (std::size_t i = 0; i < list.count(); ++i) {
    const BerElement& e = list.elements[i];
    appendf(out, "%.*s  %2.2d -  Type: %02X  (size=%d) (content=%d)%s", pn, p, static_cast<int>(i), e.tag,
            static_cast<int>(e.size), e.class_marker, kEol);
    appendf(out, "%.*s               ", pn, p);
    // The private class has both class bits set, so it must be tested before the two single bits.
    if ((e.tag & 0xC0) == 0xC0) {
      out += " PRIVATE";
    } else if (e.tag & 0x40) {
      out += " APPLICATION";
    } else if (e.tag & 0x80) {
      out += " CONTECT_SPECIFIC";
    }
    if (e.tag & 0x20) out += " STRUCTURED";
    // The text forms below stop at the first zero octet even with this length, which is why such
    // strings get a data line of their own further down.
    const int shown = static_cast<int>(e.data.size());
    const char* data = e.data.data();
    switch (e.tag & 0x1F) {
      case 1: appendf(out, " BOOLEAN (%d)", static_cast<int>(list.number(i))); break;
      case 2: appendf(out, " INTEGER (%d)", static_cast<int>(list.number(i))); break;
      case 3: appendf(out, " BIT_STR (%.*s)", shown, data); break;
      case 4: appendf(out, " OCTET_STR (%.*s)", shown, data); break;
      case 5: out += " NULL"; break;
      case 6: out += " OBJECT_ID"; break;
      case 9: out += " REAL"; break;
      case 10: appendf(out, " ENUMERATED (%d)", static_cast<int>(list.number(i))); break;
      case 16: out += " SEQUENCE"; break;
      case 17: out += " SET"; break;
      case 19: appendf(out, " PRINT_STR (%.*s)", shown, data); break;
      case 22: appendf(out, " IA5_STR (%.*s)", shown, data); break;
      case 23: out += " UTC_TIME"; break;
      case 24: out += " GENERAL_TIME"; break;
      default: break;
    }
    out += kEol;
    if (e.list) {
      // At the depth limit the nested list is left out, which bounds the recursion also for trees
      // that did not come from the decoder.
      if (depth < kBerMaxDepth) dump_list(out, *e.list, deeper, depth + 1);
    } else if (e.tag == kBerOctetString && e.data.find('\0') != std::string::npos) {
      // Binary values are often BER themselves (control values): show both.
      dump_octets(out, prefix, e.data);
      std::unique_ptr<BerList> inner = depth < kBerMaxDepth ? ber_decode(e.data) : nullptr;
      // Not being BER is normal for a binary value, so it is noted in the dump and the listing
      // goes on.
      if (!inner || inner->failed()) {
        appendf(out, "%.*s     (dresult = -1)%s", pn, p, kEol);
      } else {
        dump_list(out, *inner, deeper, depth + 1);
      }
    } else if ((e.tag & kBerContext) && !e.data.empty()) {
      dump_octets(out, prefix, e.data);
    }
  }
  appendf(out, "%.*s-------------------------------------%s", pn, p, kEol);
}

}  // namespace

std::string ber_dump_text(const BerList& list, std::string_view prefix) {
  std::string out;
  dump_list(out, list, prefix, 0);
  return out;
}

void ber_dump(const BerList& list, std::FILE* out, std::string_view prefix) {
  if (!out) return;
  // The text is complete before anything is written, so one dump goes out in a single write. The
  // flush hands it to the system at once, so it is not lost in the buffer if the process dies.
  std::string text = ber_dump_text(list, prefix);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace kestrune::ldap
