// The subset of BER that LDAP speaks: an encoder appending elements to a
// growable buffer, a decoder turning one complete element into a tree of
// element lists, position accessors over that tree, and a readable dump for
// protocol traces.
//
// The one idea: every octet handed to the decoder comes from a peer. Lengths
// are checked against the octets present (in 64 bits), the indefinite form and
// length fields of more than four octets are refused, and nesting is capped at
// kBerMaxDepth so no walk of a decoded tree can exhaust the stack. The encoder
// only ever writes definite lengths: LDAP forbids the indefinite form and
// libldap drops the connection on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::ldap {

// Identifier octets the LDAP layer writes and reads.
inline constexpr std::uint8_t kBerBoolean = 0x01;
inline constexpr std::uint8_t kBerInteger = 0x02;
inline constexpr std::uint8_t kBerBitString = 0x03;
inline constexpr std::uint8_t kBerOctetString = 0x04;
inline constexpr std::uint8_t kBerNull = 0x05;
inline constexpr std::uint8_t kBerOid = 0x06;
inline constexpr std::uint8_t kBerReal = 0x09;
inline constexpr std::uint8_t kBerEnumerated = 0x0A;
inline constexpr std::uint8_t kBerSequenceTag = 0x10;  // the tag of every constructed element
inline constexpr std::uint8_t kBerSetTag = 0x11;
inline constexpr std::uint8_t kBerPrintableString = 0x13;
inline constexpr std::uint8_t kBerIa5String = 0x16;
inline constexpr std::uint8_t kBerUtcTime = 0x17;
inline constexpr std::uint8_t kBerGeneralizedTime = 0x18;
inline constexpr std::uint8_t kBerSequence = 0x30;  // SEQUENCE identifier
inline constexpr std::uint8_t kBerSet = 0x31;       // SET identifier
inline constexpr std::uint8_t kBerControls = 0xA0;  // [0] constructed: a message's controls

// Identifier octet bits.
inline constexpr std::uint8_t kBerApplication = 0x40;
inline constexpr std::uint8_t kBerContext = 0x80;
inline constexpr std::uint8_t kBerConstructed = 0x20;
inline constexpr std::uint8_t kBerTagMask = 0x1F;  // 0x1F itself is the multi-octet tag form: refused

// Deepest nesting the decoder accepts. An LDAP message needs about ten levels
// (filters nest further); 64 leaves room and keeps every recursive walk small.
inline constexpr int kBerMaxDepth = 64;
// Most elements one decode builds. Every element costs far more memory than
// its two octets on the wire; the cap keeps a message of tiny elements from
// multiplying into hundreds of megabytes.
inline constexpr std::size_t kBerMaxElements = 256 * 1024;
// Longest length field accepted after 0x80: four octets (lengths below 4 GiB).
inline constexpr int kBerMaxLengthOctets = 4;

// The encoder's output. Output is always definite-length: below 128 octets the
// short form, up to 65535 the 0x82 form (0x81 is never written), then 0x83 and
// 0x84.
class BerBuffer {
 public:
  BerBuffer() = default;

  // Identifier octet and length octets; the caller then puts exactly `length`
  // content octets.
  void put_header(std::uint8_t identifier, std::size_t length);
  void put_bytes(const void* data, std::size_t count);
  void put_bytes(std::string_view data) { put_bytes(data.data(), data.size()); }

  // INTEGER of the value taken as unsigned 32 bits, fewest octets, a zero octet
  // in front when the top bit would otherwise read as a sign.
  void put_integer(std::uint32_t value);
  // ENUMERATED in the same minimal octets as INTEGER (result codes up to 255
  // stay non-negative on the wire).
  void put_enumerated(std::uint32_t value);
  void put_boolean(bool flag);
  void put_octet_string(std::string_view text);
  // A primitive element of any identifier (for example [0] 0x80 for a simple
  // password or [3] 0x83).
  void put_primitive(std::uint8_t identifier, std::string_view contents);

  // Appends `source` as the contents of one new element of `identifier`.
  void wrap(const BerBuffer& source, std::uint8_t identifier);
  // Replaces this buffer by one element of `identifier` holding its octets.
  void rewrap(std::uint8_t identifier);
  // Turns an operation body into its application element. `operation` carries
  // bit 0x20 for constructed operations. An empty body becomes a primitive
  // element of length 0 (an UnbindRequest is 0x42 0x00).
  void rewrap_application(int operation);

  std::size_t length() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }
  const std::string& bytes() const { return bytes_; }
  std::string release() { return std::move(bytes_); }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// Octets of the definite length form for `length`.
std::string ber_length_octets(std::size_t length);

class BerList;

// Element kinds as the accessors report them.
enum BerKind : int {
  kBerKindOther = 0,
  kBerKindNumber = 1,   // BOOLEAN, INTEGER, ENUMERATED
  kBerKindString = 2,   // BIT STRING, OCTET STRING, PrintableString, IA5String
  kBerKindList = 3,     // any constructed element
  kBerKindContext = 4,  // context-specific or private primitive
};

// One decoded element.
struct BerElement {
  BerElement();
  ~BerElement();
  BerElement(BerElement&&) noexcept;
  BerElement& operator=(BerElement&&) noexcept;
  BerElement(const BerElement&) = delete;
  BerElement& operator=(const BerElement&) = delete;

  // Universal primitive: the type number; constructed (any class): 16;
  // context-specific or private primitive: the whole identifier octet;
  // application primitive: 4 (held like an OCTET STRING).
  int tag = 0;
  std::uint8_t identifier = 0;  // the identifier octet as received
  // -1 for universal primitives, else the low four bits of the identifier
  // (the context number that tells a CHOICE's alternatives apart).
  int class_marker = -1;
  std::uint32_t number = 0;  // numbers: content octets big-endian, last four kept
  std::string data;          // content octets of primitives (numbers too)
  std::unique_ptr<BerList> list;  // constructed elements only
  std::size_t size = 0;           // content octets

  BerKind kind() const;
};

// A decoded constructed element, and the shape of every decoded LDAP message.
class BerList {
 public:
  BerList() = default;
  BerList(const BerList&) = delete;
  BerList& operator=(const BerList&) = delete;

  // Tag number of the last application-class element among the direct
  // elements (the LDAP operation number), -1 after a decode failure, else 0.
  int type = 0;
  int id = 0;          // message id of an LDAP message, else 0
  std::string error;   // why decoding failed; empty when it did not
  std::vector<BerElement> elements;

  bool failed() const { return type == -1; }

  // Accessors by position from 0; a missing position gives 0, empty or null.
  std::size_t count() const { return elements.size(); }
  const BerElement* at(std::size_t i) const { return i < elements.size() ? &elements[i] : nullptr; }
  BerKind kind(std::size_t i) const;
  // Numbers; context-specific and private contents read big-endian (0 when
  // empty); 0 for other kinds.
  std::uint32_t number(std::size_t i) const;
  // Contents of string kinds and context-specific or private primitives.
  std::string_view string(std::size_t i) const;
  // True when element i is of a kind that has a string (even an empty one).
  bool has_string(std::size_t i) const;
  // Content size, plus one (the C terminator the design counts) for string
  // kinds and context-specific or private primitives; -1 when missing.
  long size(std::size_t i) const;
  int class_marker(std::size_t i) const;
  const BerList* list(std::size_t i) const;
  BerList* list(std::size_t i);
  // Removes element i from this list and hands its nested list to the caller
  // (null when element i is missing or not constructed; then nothing changes).
  std::unique_ptr<BerList> detach_list(std::size_t i);
  void remove(std::size_t i);
  void clear();
  // The string values of the direct elements, in order (the value array the
  // LDAP client hands out as attribute values).
  std::vector<std::string> values() const;
};

// Outcome of reading one element header.
enum class BerHeaderStatus {
  kComplete,   // header and all `length` content octets are present
  kShort,      // more octets are needed (header incomplete or contents past the end)
  kMalformed,  // indefinite form, more than four length octets, or a tag of 31 or more
};

struct BerHeader {
  BerHeaderStatus status = BerHeaderStatus::kShort;
  std::uint8_t identifier = 0;
  std::uint64_t length = 0;     // content octets (valid once the length octets were read)
  std::size_t header_size = 0;  // identifier plus length octets
  const std::uint8_t* contents = nullptr;

  // Octets the whole element occupies.
  std::uint64_t total() const { return header_size + length; }
};

// Reads the header at the front of `octets`. kShort with header_size > 0 means
// the length is known and the contents are still arriving.
BerHeader ber_read_header(std::string_view octets);

// Decodes the element of a complete header into `parent` at nesting `depth`
// (0 for a top-level element), building at most kBerMaxElements elements.
// Returns the octets consumed, or -1 with parent.type -1 and parent.error set.
long ber_decode_element(const BerHeader& header, BerList& parent, int depth);

// Decodes the first element of `octets`. Null when `octets` is empty; a list
// that failed() (its error says why) when it does not decode; otherwise the
// list, where a single constructed element is returned as its inner list.
// `log`, when given, receives the codec's report lines.
using BerLogFn = void (*)(void* context, bool error, const char* line);
std::unique_ptr<BerList> ber_decode(std::string_view octets, BerLogFn log = nullptr,
                                    void* log_context = nullptr);

// Readable form of a decoded tree for protocol traces, lines ending in CR LF;
// the heading names the list's operation.
void ber_dump(const BerList& list, std::FILE* out, std::string_view prefix);
std::string ber_dump_text(const BerList& list, std::string_view prefix);

}  // namespace kestrune::ldap
