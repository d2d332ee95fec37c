// BER codec: the exact octets the encoder writes (peers parse them), and the
// decoder's refusal of malformed, truncated, oversized and over-deep input.
#include "ldap/protocol/ber.h"

#include <gtest/gtest.h>

#include "tests/ldap/protocol/hex_octets.h"

#include <string>

namespace kestrune::ldap {
namespace {

using testing::hex;
using testing::unhex;

// Checks the length octets on both sides of each change of form. Up to 127 the length is a single
// octet; from 128 on the encoder uses at least two length octets, so 128 becomes 82 00 80 and the
// shorter 81 80 is not written. At 65536 it grows to three octets and at 16777216 to four.
TEST(BerEncode, LengthFormsAreAlwaysDefinite) {
  struct Case {
    std::size_t length;
    const char* header;  // identifier and length octets of an OCTET STRING
  };
  const Case cases[] = {
      {0, "0400"},           {127, "047f"},          {128, "04820080"},     {255, "048200ff"},
      {31999, "04827cff"},   {32000, "04827d00"},    {40000, "04829c40"},   {65535, "0482ffff"},
      {65536, "0483010000"}, {16777216, "048401000000"},
  };
  for (const Case& c : cases) {
    BerBuffer buffer;
    buffer.put_octet_string(std::string(c.length, 'x'));
    std::string h = c.header;
    // The header string has two hex digits per octet: for 128 it is "04820080", so 4 header octets
    // and 128 of contents make 132.
    ASSERT_EQ(buffer.length(), h.size() / 2 + c.length) << c.length;
    EXPECT_EQ(hex(buffer.view().substr(0, h.size() / 2)), h) << c.length;
    // Nothing follows the contents: no end-of-contents octets ever.
    if (c.length > 0) {
      EXPECT_EQ(buffer.view().back(), 'x') << c.length;
    }
  }
}

// BER integers are signed, so a value whose top bit is set needs a leading zero octet to stay
// positive: 127 is 7f, but 128 is 00 80. For the same reason 0x80000000 takes five octets although
// it fits in four.
TEST(BerEncode, NumbersUseFewestNonNegativeOctets) {
  struct Case {
    std::uint32_t value;
    const char* integer;
  };
  const Case cases[] = {
      {0, "020100"},           {127, "02017f"},           {128, "02020080"},
      {256, "02020100"},       {32768, "0203008000"},     {0x7FFFFFFF, "02047fffffff"},
      {0x80000000u, "02050080000000"}, {0xFFFFFFFFu, "020500ffffffff"},
  };
  for (const Case& c : cases) {
    BerBuffer buffer;
    buffer.put_integer(c.value);
    EXPECT_EQ(hex(buffer.view()), c.integer) << c.value;
  }
  BerBuffer other;
  other.put_enumerated(0);
  other.put_enumerated(53);
  other.put_enumerated(200);  // would read as -56 in one octet
  other.put_boolean(true);
  other.put_boolean(false);
  // Read as 0a0100, 0a0135 (53), 0a0200c8 (200 with its leading zero), 0101ff and 010100. True is
  // written as ff.
  EXPECT_EQ(hex(other.view()), "0a01000a01350a0200c80101ff010100");
}

TEST(BerEncode, WrapAndApplicationForms) {
  BerBuffer unbind;
  // The application class is 0x40, so operation 2 gives 42. The empty buffer still gets a length
  // octet of 00.
  unbind.rewrap_application(2);
  EXPECT_EQ(hex(unbind.view()), "4200");

  BerBuffer del;
  // put_bytes adds the contents without a header of their own, so the application header becomes
  // the only one: 4a is 0x40 plus 10, followed by length 04.
  del.put_bytes("dc=x");
  del.rewrap_application(10);
  EXPECT_EQ(hex(del.view()), "4a0464633d78");

  BerBuffer inner;
  inner.put_integer(3);
  // The caller adds the constructed bit 0x20 when the contents are elements: 0x40, 0x20 and
  // operation 0 give 60.
  inner.rewrap_application(0x20 | 0);
  EXPECT_EQ(hex(inner.view()), "6003020103");

  BerBuffer outer;
  outer.put_integer(1);
  // wrap appends to what the buffer already holds, so INTEGER 1 stays in front and the five octets
  // of inner follow under 30 05. rewrap instead puts a header around the whole buffer.
  outer.wrap(inner, kBerSequence);
  EXPECT_EQ(hex(outer.view()), "0201013005" "6003020103");

  BerBuffer big;
  big.put_octet_string(std::string(300, 'a'));
  big.rewrap(kBerSequence);
  // The string takes 300 octets and a header of 4, so the outer length is 304, or 0130. The seven
  // octets compared end inside the inner length 012c.
  EXPECT_EQ(hex(big.view().substr(0, 7)), "3082013004820" "1");
}

TEST(BerDecode, PrimitiveValues) {
  // The SEQUENCE length 15 is 21 octets, which the six elements up to 8703636e3d fill exactly
  // (3+2+3+3+5+5).
  auto list = ber_decode(unhex("3015" "0201ff" "0400" "0a0135" "0101ff" "0403616263" "8703636e3d" "0500"));
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->failed()) << list->error;
  ASSERT_EQ(list->count(), 6u);  // the NULL is consumed, not kept
  EXPECT_EQ(list->number(0), 255u);  // no sign extension
  EXPECT_EQ(list->kind(1), kBerKindString);
  EXPECT_TRUE(list->string(1).empty());
  EXPECT_EQ(list->elements[1].size, 0u);
  // size() answers one more than the number of octets for a string: 1 for the empty one here and 4
  // for "abc". The size field of the element holds the plain count.
  EXPECT_EQ(list->size(1), 1);
  EXPECT_EQ(list->number(2), 53u);
  EXPECT_EQ(list->kind(3), kBerKindNumber);
  EXPECT_EQ(list->number(3), 255u);
  EXPECT_EQ(list->string(4), "abc");
  EXPECT_EQ(list->size(4), 4);
  EXPECT_EQ(list->kind(5), kBerKindContext);
  EXPECT_EQ(list->elements[5].tag, 0x87);
  // The marker is the number of a context tag, 87 less the class bit 80. Elements of other classes
  // answer -1, so 0 remains free for a real [0] tag.
  EXPECT_EQ(list->class_marker(5), 7);
  EXPECT_EQ(list->class_marker(0), -1);
  EXPECT_EQ(list->string(5), "cn=");
  // Missing positions answer quietly.
  EXPECT_EQ(list->kind(9), kBerKindOther);
  EXPECT_EQ(list->number(9), 0u);
  EXPECT_EQ(list->size(9), -1);
  EXPECT_EQ(list->list(9), nullptr);
  EXPECT_EQ(list->class_marker(9), -1);
}

TEST(BerDecode, ConstructedAndApplicationElements) {
  // SEQUENCE { INTEGER 5, [APPLICATION 3] { OCTET STRING "b" }, [0] { INTEGER 1 }, [3] "q" }
  auto list = ber_decode(unhex("3010" "020105" "63030401" "62" "a003020101" "830171"));
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->failed()) << list->error;
  // The application tag 63 is the class 40, the constructed bit 20 and number 3. The number is
  // kept on the enclosing list, while the element itself is stored with tag 16, like a SEQUENCE.
  EXPECT_EQ(list->type, 3);  // the operation number of the application element
  ASSERT_EQ(list->count(), 4u);
  EXPECT_EQ(list->elements[1].tag, 16);
  EXPECT_EQ(list->kind(1), kBerKindList);
  ASSERT_NE(list->list(1), nullptr);
  EXPECT_EQ(list->list(1)->string(0), "b");
  EXPECT_EQ(list->class_marker(2), 0);
  EXPECT_EQ(list->list(2)->number(0), 1u);
  EXPECT_EQ(list->class_marker(3), 3);
  // A context element carries no type of its own, so its octets can be read as a string or as a
  // number: "q" is 71.
  EXPECT_EQ(list->number(3), 0x71u);

  // Detaching hands the sublist to the caller and takes its element out of the list. Later
  // elements move down by one, so the [0] element that was at position 2 is found at 1 afterwards.
  // Positions read before the call must not be used again.
  auto detached = list->detach_list(1);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->string(0), "b");
  EXPECT_EQ(list->count(), 3u);
  EXPECT_EQ(list->class_marker(1), 0);
  EXPECT_EQ(list->detach_list(0), nullptr);  // not constructed: nothing changes
  EXPECT_EQ(list->count(), 3u);
}

TEST(BerDecode, RoundTripOfEveryFormTheProtocolUses) {
  BerBuffer attributes;
  BerBuffer set;
  set.put_octet_string("top");
  set.put_octet_string(std::string(40000, 'v'));  // long-form length inside
  BerBuffer attribute;
  attribute.put_octet_string("objectClass");
  // Built from the inside out, as an entry is: the SET of values goes behind the attribute name,
  // that pair goes into the list of attributes, and the list ends the body. The 40000 octet value
  // forces long lengths on every level around it.
  attribute.wrap(set, kBerSet);
  attributes.wrap(attribute, kBerSequence);
  BerBuffer body;
  body.put_integer(0x80000000u);
  body.put_enumerated(2);
  body.put_boolean(true);
  // Tag 80 is the context class with number 0, the form a password has in a simple bind.
  body.put_primitive(0x80, "pw");
  body.put_octet_string("");
  body.wrap(attributes, kBerSequence);
  body.rewrap(kBerSequence);

  auto list = ber_decode(body.view());
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->failed()) << list->error;
  ASSERT_EQ(list->count(), 6u);
  EXPECT_EQ(list->number(0), 0x80000000u);
  EXPECT_EQ(list->number(1), 2u);
  EXPECT_EQ(list->number(2), 255u);
  EXPECT_EQ(list->string(3), "pw");
  EXPECT_EQ(list->class_marker(3), 0);
  // An empty string still counts as a string that is present, unlike a missing position.
  EXPECT_TRUE(list->has_string(4));
  const BerList* attrs = list->list(5);
  ASSERT_NE(attrs, nullptr);
  const BerList* one = attrs->list(0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->string(0), "objectClass");
  ASSERT_NE(one->list(1), nullptr);
  EXPECT_EQ(one->list(1)->values(), (std::vector<std::string>{"top", std::string(40000, 'v')}));
}

TEST(BerDecode, RefusesMalformedAndTruncatedInput) {
  struct Case {
    const char* octets;
    BerHeaderStatus header;
    const char* error;  // of the decode, when the header is complete
  };
  // kShort means that more input could still complete the element, kMalformed that no further
  // octet can help. So 84 7fffffff is only short, but 84 ffffffff is refused at once. A complete
  // outer header says nothing about the contents: 3003040561 has all its 5 octets, but its string
  // claims 5 octets where 1 is left.
  const Case cases[] = {
      {"30", BerHeaderStatus::kShort, ""},
      {"3080", BerHeaderStatus::kMalformed, ""},        // indefinite form
      {"3085010000000000", BerHeaderStatus::kMalformed, ""},  // five length octets
      {"3084ffffffff", BerHeaderStatus::kMalformed, ""},
      {"30ff", BerHeaderStatus::kMalformed, ""},
      {"3f0100", BerHeaderStatus::kMalformed, ""},      // multi-octet tag form
      {"3084", BerHeaderStatus::kShort, ""},            // length octets missing
      {"30847fffffff3000", BerHeaderStatus::kShort, ""},  // huge length, few octets
      {"300504", BerHeaderStatus::kShort, ""},
      {"3003040561", BerHeaderStatus::kComplete, "Invalid Length"},  // child past its parent
      {"300100", BerHeaderStatus::kComplete, "Invalid Length"},      // a lone octet left over
      {"30020c00", BerHeaderStatus::kComplete, "Unknown Type"},      // UTF8String
      {"30023080", BerHeaderStatus::kComplete, "Invalid Header"},
      {"3003020100" "ff", BerHeaderStatus::kComplete, ""},  // only the first element is read
  };
  for (const Case& c : cases) {
    std::string octets = unhex(c.octets);
    BerHeader header = ber_read_header(octets);
    EXPECT_EQ(header.status, c.header) << c.octets;
    auto list = ber_decode(octets);
    // A failed decode still returns a list, with the reason in its error. Only empty input gives
    // null, as checked after the loop.
    ASSERT_TRUE(list) << c.octets;
    // A complete header with no expected error is the one combination that has to decode. For
    // short and malformed headers only the failure is checked, not its text.
    if (c.header == BerHeaderStatus::kComplete && std::string(c.error).empty()) {
      EXPECT_FALSE(list->failed()) << c.octets;
    } else {
      EXPECT_TRUE(list->failed()) << c.octets;
      if (*c.error) {
        EXPECT_EQ(list->error, c.error) << c.octets;
      }
    }
  }
  EXPECT_EQ(ber_decode(""), nullptr);
}

TEST(BerDecode, NestingDepthIsCapped) {
  // Wraps one INTEGER in the given number of SEQUENCEs, so the INTEGER lies one level below the
  // innermost.
  auto nested = [](int levels) {
    BerBuffer buffer;
    buffer.put_integer(1);
    for (int i = 0; i < levels; ++i) buffer.rewrap(kBerSequence);
    return buffer.release();
  };
  auto ok = ber_decode(nested(kBerMaxDepth));  // the INTEGER sits at the deepest level
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->failed()) << ok->error;
  // One more SEQUENCE pushes the INTEGER past the limit, which shows that the limit itself is
  // still allowed.
  auto deep = ber_decode(nested(kBerMaxDepth + 1));
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->failed());
  EXPECT_EQ(deep->error, "Nesting Too Deep");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_TRUE(ber_decode(nested(20000))->failed());
}

TEST(BerDecode, ElementCountIsCapped) {
  // Empty strings take two octets each, which keeps the input small while the number of elements
  // grows.
  auto flat = [](std::size_t elements) {
    BerBuffer buffer;
    for (std::size_t i = 0; i < elements; ++i) buffer.put_octet_string("");
    buffer.rewrap(kBerSequence);
    return buffer.release();
  };
  auto ok = ber_decode(flat(kBerMaxElements - 1));  // plus the SEQUENCE itself
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->failed()) << ok->error;
  EXPECT_EQ(ok->count(), kBerMaxElements - 1);
  // With the SEQUENCE counted this is one element over the limit.
  auto many = ber_decode(flat(kBerMaxElements));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->error, "Too Many Elements");
}

TEST(BerDecode, GenericDecodeLogsAndUnwrapsSingleSequence) {
  std::vector<std::string> lines;
  // The lambda captures nothing, and its target comes in through the context pointer. That pointer
  // must be a vector of strings, as passed below, or the cast is invalid.
  auto sink = [](void* context, bool error, const char* line) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(error ? "E " : "I ") + line);
  };
  auto list = ber_decode(unhex("30030a0100"), sink, &lines);
  ASSERT_TRUE(list);
  // The list returned holds the contents of the outer SEQUENCE, so its single element is the
  // ENUMERATED.
  EXPECT_EQ(list->count(), 1u);
  EXPECT_EQ(list->number(0), 0u);
  auto bad = ber_decode(unhex("3005"), sink, &lines);
  EXPECT_TRUE(bad->failed());
  auto junk = ber_decode(unhex("30020c00"), sink, &lines);
  EXPECT_TRUE(junk->failed());
  // Each call logs exactly one line. 3005 stops at the header because its 5 octets are absent, so
  // the size of the input is logged; 30020c00 has a complete header and fails on its contents, so
  // the reason is logged.
  EXPECT_EQ(lines, (std::vector<std::string>{"I decoded 5 data: {0}{no error}",
                                             "E Invalid Input Data (-2): Size=2",
                                             "E decoded 4 data: {0}{Unknown Type} - Expected Junk Data"}));
}

TEST(BerDump, ReadableFormOfAMessage) {
  // SEQUENCE { INTEGER 7, OCTET STRING "a\0b" (its "a" starts BER), OCTET
  // STRING 0c 00 (not BER we read), [0] "pw" }
  auto list = ber_decode(unhex("3010" "020107" "0403610062" "04020c00" "80027077"));
  ASSERT_TRUE(list);
  // The input is a bare SEQUENCE and not an LDAP message, so the operation and the ID for the
  // heading are set by hand.
  list->type = 0;
  list->id = 7;
  std::string dump = ber_dump_text(*list, ">");
  // The dump tries to read each octet string as BER. "a", 00, "b" starts with 61 00, a constructed
  // element without contents, so an empty list is shown below it; 0c 00 is an unknown type and
  // gives dresult -1. The OCTET_STR line stops at the first zero octet, while the Data line shows
  // all octets, with unprintable ones as decimal numbers.
  const std::string expected =
      ">Application: 0 - LDAP_BIND_REQUEST\r\n"
      ">         ID: 7\r\n"
      ">      Error: NULL\r\n"
      "> No Entries: 4\r\n"
      ">\r\n"
      ">  00 -  Type: 02  (size=1) (content=-1)\r\n"
      ">                INTEGER (7)\r\n"
      ">  01 -  Type: 04  (size=3) (content=-1)\r\n"
      ">                OCTET_STR (a)\r\n"
      ">          Data: a<0>b\r\n"
      ">      No Entries: 0\r\n"
      ">     \r\n"
      ">     -------------------------------------\r\n"
      ">  02 -  Type: 04  (size=2) (content=-1)\r\n"
      ">                OCTET_STR (\x0c)\r\n"
      ">          Data: <12><0>\r\n"
      ">     (dresult = -1)\r\n"
      ">  03 -  Type: 80  (size=2) (content=0)\r\n"
      ">                CONTECT_SPECIFIC\r\n"
      ">          Data: pw\r\n"
      ">-------------------------------------\r\n";
  EXPECT_EQ(dump, expected);
}

}  // namespace
}  // namespace kestrune::ldap
