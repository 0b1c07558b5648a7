// The bounds-checked reader: in-bounds reads, every way a read can run off
// the end, and names from hostile messages. The resolver's dn_expand is the
// reference for names: wire_name must give its result, text and errno, and
// wire_skip_name its result, on every case here, on a sweep of the length
// limit and on a run of pseudo-random messages. Each message sits in a heap
// buffer of exactly its size, so a one-byte over-read shows under ASan.
#include "test_util.h"
#include <gtest/gtest.h>
#include <resolv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

// Exact-size heap copy of a byte vector.
struct exact_buffer {
  explicit exact_buffer(const bytes& b) : size(b.size()), data(new uint8_t[b.size()]) {
    if (size) memcpy(data.get(), b.data(), size);
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// A 12-byte DNS header of zeroes followed by `body`.
bytes message(const bytes& body) {
  bytes m(12, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Wire form of a dotted name ("" is the root).
bytes labels(const std::string& dotted) { return test_util::dns_name(dotted); }

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A name of exactly `wire_len` octets in wire form: 'a'-labels and the root.
bytes long_name(size_t wire_len) {
  bytes out;
  size_t remain = wire_len - 1;
  while (remain > 0) {
    size_t l = remain - 1 > 63 ? 63 : remain - 1;
    if (l == 0) l = 1;
    out.push_back(static_cast<uint8_t>(l));
    out.insert(out.end(), l, 'a');
    remain -= l + 1;
  }
  out.push_back(0);
  return out;
}

// What dn_expand makes of the name at `at` of the whole buffer.
struct expansion {
  int result;
  std::string text;  // when result >= 0
  int error;         // errno when result < 0
};

expansion reference(const exact_buffer& buf, size_t at) {
  char out[WIRE_NAME_BUFSIZE];
  errno = 0;
  const int n = dn_expand(buf.data.get(), buf.data.get() + buf.size, buf.data.get() + at, out,
                          sizeof out);
  return {n, n >= 0 ? std::string(out) : std::string(), n >= 0 ? 0 : errno};
}

// wire_name, wire_skip_name without an earlier name and wire_skip_name with
// `plain_at` all agree with dn_expand at `at`: result, text, errno, where
// the reader stands and whether it failed.
::testing::AssertionResult agrees_with_resolver(const exact_buffer& buf, size_t at,
                                                size_t plain_at = WIRE_NO_NAME) {
  const expansion want = reference(buf, at);
  auto fail = [&](const char* who) {
    return ::testing::AssertionFailure()
           << who << " differs from dn_expand at offset " << at << " of " << buf.size
           << " bytes (dn_expand " << want.result << " \"" << want.text << "\")";
  };
  auto reader_ok = [&](const wire& w, int n) {
    if (n < 0) return wire_failed(&w) && wire_pos(&w) == at && errno == EMSGSIZE;
    return !wire_failed(&w) && wire_pos(&w) == at + static_cast<size_t>(n);
  };

  wire w = wire_init(buf.data.get(), buf.size);
  wire_seek(&w, at);
  char out[WIRE_NAME_BUFSIZE];
  strcpy(out, "sentinel");
  errno = 0;
  const int n = wire_name(&w, out, sizeof out);
  if (n != want.result || !reader_ok(w, n)) return fail("wire_name");
  if (n >= 0 ? out != want.text : strcmp(out, "sentinel") != 0) return fail("wire_name text");
  if (n < 0 && want.error != EMSGSIZE) return fail("dn_expand's errno");

  for (size_t known : {WIRE_NO_NAME, plain_at}) {
    wire s = wire_init(buf.data.get(), buf.size);
    wire_seek(&s, at);
    errno = 0;
    const int k = wire_skip_name(&s, known);
    if (k != want.result || !reader_ok(s, k))
      return fail(known == WIRE_NO_NAME ? "wire_skip_name" : "wire_skip_name with plain_at");
  }
  return ::testing::AssertionSuccess();
}

TEST(Wire, FixedWidthReadsAreBigEndianAndAdvance) {
  exact_buffer buf({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xC0, 0xA8, 0x00, 0x01});
  wire w = wire_init(buf.data.get(), buf.size);
  EXPECT_EQ(wire_u8(&w), 0x01);
  EXPECT_EQ(wire_u16(&w), 0x0203);
  EXPECT_EQ(wire_u32(&w), 0x04050607u);
  EXPECT_EQ(wire_pos(&w), 7u);
  wire_skip(&w, 2);
  uint8_t addr[4];
  wire_copy(&w, addr, sizeof addr);
  EXPECT_EQ(0, memcmp(addr, "\xC0\xA8\x00\x01", 4)) << "copied bytes keep their order";
  EXPECT_EQ(wire_remaining(&w), 0u);
  EXPECT_FALSE(wire_failed(&w));

  wire_seek(&w, 1);
  EXPECT_EQ(wire_u16(&w), 0x0203);
  wire_seek(&w, buf.size);  // the end itself is a valid place to stand
  EXPECT_FALSE(wire_failed(&w));
  EXPECT_EQ(wire_remaining(&w), 0u);
}

// Every read that does not fit fails, yields zero, leaves the position and
// makes the failure stick.
TEST(Wire, ReadsPastTheEndFailAndYieldZero) {
  struct step {
    const char* what;
    size_t size;
    size_t pos;
    void (*read)(wire*, uint32_t*);
  };
  const step cases[] = {
      {"u8 at the end", 4, 4, [](wire* w, uint32_t* v) { *v = wire_u8(w); }},
      {"u8 on an empty span", 0, 0, [](wire* w, uint32_t* v) { *v = wire_u8(w); }},
      {"u16 with one byte left", 4, 3, [](wire* w, uint32_t* v) { *v = wire_u16(w); }},
      {"u32 with three bytes left", 4, 1, [](wire* w, uint32_t* v) { *v = wire_u32(w); }},
      {"u32 at the end", 4, 4, [](wire* w, uint32_t* v) { *v = wire_u32(w); }},
      {"copy of five with four left", 4, 0,
       [](wire* w, uint32_t* v) {
         uint8_t out[5];
         memset(out, 0xAA, sizeof out);
         wire_copy(w, out, sizeof out);
         *v = 0;
         for (uint8_t b : out) *v |= b;  // all zero after failure
       }},
      {"skip one past the end", 4, 2, [](wire* w, uint32_t* v) {
         wire_skip(w, 3);
         *v = 0;
       }},
      {"seek one past the end", 4, 0, [](wire* w, uint32_t* v) {
         wire_seek(w, 5);
         *v = 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes src(c.size, 0xFF);
    exact_buffer buf(src);
    wire w = wire_init(buf.data.get(), buf.size);
    wire_seek(&w, c.pos);
    ASSERT_FALSE(wire_failed(&w));
    uint32_t v = 0xDEADBEEF;
    c.read(&w, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(wire_failed(&w));
    EXPECT_EQ(wire_pos(&w), c.pos) << "a failed read does not move";
    EXPECT_EQ(wire_remaining(&w), 0u);
  }
}

TEST(Wire, FailureIsStickyEvenWhenBytesRemain) {
  exact_buffer buf({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  wire w = wire_init(buf.data.get(), buf.size);
  EXPECT_EQ(wire_u8(&w), 0x11);
  EXPECT_EQ(wire_u32(&w), 0x22334455u);
  EXPECT_EQ(wire_u16(&w), 0) << "needs 2 of the 1 left";
  ASSERT_TRUE(wire_failed(&w));
  // One byte is still there, but nothing is read any more.
  EXPECT_EQ(wire_u8(&w), 0);
  EXPECT_EQ(wire_u16(&w), 0);
  EXPECT_EQ(wire_u32(&w), 0u);
  wire_seek(&w, 0);
  EXPECT_EQ(wire_u8(&w), 0) << "seek does not clear the flag";
  char name[WIRE_NAME_BUFSIZE] = "untouched";
  EXPECT_EQ(wire_name(&w, name, sizeof name), -1);
  EXPECT_STREQ(name, "untouched");
  wire tail = wire_tail(&w);
  EXPECT_TRUE(wire_failed(&tail));
  EXPECT_EQ(wire_remaining(&tail), 0u);
}

// Lengths an attacker controls: the check must be n > size - pos, since
// pos + n wraps for these.
TEST(Wire, HugeLengthsDoNotWrap) {
  const size_t huge[] = {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2, SIZE_MAX / 2 + 1, 0x10000};
  for (size_t n : huge) {
    SCOPED_TRACE(n);
    exact_buffer buf(bytes(16, 0x5A));
    wire w = wire_init(buf.data.get(), buf.size);
    wire_skip(&w, 3);
    wire_skip(&w, n);
    EXPECT_TRUE(wire_failed(&w));
    EXPECT_EQ(wire_pos(&w), 3u);
    EXPECT_EQ(wire_u8(&w), 0);

    wire s = wire_init(buf.data.get(), buf.size);
    wire_seek(&s, n);
    EXPECT_TRUE(wire_failed(&s));
    EXPECT_FALSE(wire_need(&s, 0)) << "a failed reader has no room at all";
  }
  exact_buffer buf(bytes(16, 0x5A));
  wire w = wire_init(buf.data.get(), buf.size);
  wire_skip(&w, 16);
  EXPECT_FALSE(wire_failed(&w)) << "skipping exactly what is left is fine";
  EXPECT_TRUE(wire_need(&w, 0));
  EXPECT_FALSE(wire_need(&w, 1));
}

TEST(Wire, TailIsAnIndependentReaderOverTheRest) {
  exact_buffer buf({0xEE, 0xEE, 0x01, 0x02, 0x03});
  wire w = wire_init(buf.data.get(), buf.size);
  wire_skip(&w, 2);
  wire t = wire_tail(&w);
  EXPECT_EQ(wire_pos(&t), 0u);
  EXPECT_EQ(wire_remaining(&t), 3u);
  EXPECT_EQ(wire_here(&t), buf.data.get() + 2);
  EXPECT_EQ(wire_u32(&t), 0u);
  EXPECT_TRUE(wire_failed(&t));
  EXPECT_FALSE(wire_failed(&w)) << "the parent keeps its own flag";
  EXPECT_EQ(wire_u8(&w), 0x01);

  wire none = wire_init(nullptr, 100);
  EXPECT_EQ(wire_remaining(&none), 0u) << "no data means no bytes, whatever the size";
  EXPECT_EQ(wire_u8(&none), 0);
  EXPECT_TRUE(wire_failed(&none));
}

// Names at offset 12 of a message (or at `at`), through dn_expand bounded
// by the span.
TEST(Wire, NamesFromHostileMessages) {
  struct name_case {
    const char* what;
    bytes msg;
    size_t at;
    int result;          // dn_expand's result, -1 for failure
    const char* expect;  // expanded text when it succeeds
  };
  const bytes name255 = long_name(255);
  const bytes name256 = long_name(256);
  // 250 octets at 12, then a label of 9 + a pointer back to it: 260 in all.
  const bytes name250 = long_name(250);
  const bytes too_long_via_pointer = cat({name250, {9, 'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b', 'b', 0xC0, 12}});
  // Pointer chain: each pointer refers to the one before it, the first to a name.
  bytes chain = labels("end.example");
  for (int i = 0; i < 40; ++i) {
    const size_t prev = i == 0 ? 12 : 12 + chain.size() - 2;
    chain.push_back(0xC0);
    chain.push_back(static_cast<uint8_t>(prev));
  }
  const size_t chain_last = 12 + chain.size() - 2;

  const std::vector<name_case> cases = {
      {"plain labels", message(labels("www.example.com")), 12, 17, "www.example.com"},
      {"root name", message({0}), 12, 1, ""},
      {"backward pointer", message(cat({labels("a.example"), {0xC0, 12}})), 23, 2, "a.example"},
      {"label then pointer", message(cat({labels("example"), {3, 'w', 'w', 'w', 0xC0, 12}})), 21,
       6, "www.example"},
      {"forward pointer is accepted", message(cat({{0xC0, 14}, labels("fwd")})), 12, 2, "fwd"},
      {"pointer chain resolves", message(chain), chain_last, 2, "end.example"},
      {"pointer to itself", message({0xC0, 12}), 12, -1, nullptr},
      {"two pointers in a loop", message({0xC0, 14, 0xC0, 12}), 12, -1, nullptr},
      {"pointer past the end", message({0xC0, 0xFF}), 12, -1, nullptr},
      {"pointer to the last byte's end", message({0xC0, 14}), 12, -1, nullptr},
      {"14-bit pointer far away", message({0xFF, 0xFF}), 12, -1, nullptr},
      {"pointer cut in half", message({0xC0}), 12, -1, nullptr},
      {"pointer into the header reads header bytes as labels",
       cat({{1, 'x', 0}, bytes(9, 0), {0xC0, 0}}), 12, 2, "x"},
      {"pointer into the header runs off the end", cat({{63}, bytes(11, 0), {0xC0, 0}}), 12, -1,
       nullptr},
      {"label type 0x40", message({0x41, 'a', 0}), 12, -1, nullptr},
      {"label type 0x80", message({0x80, 0}), 12, -1, nullptr},
      {"label of 64", message(cat({{64}, bytes(64, 'a'), {0}})), 12, -1, nullptr},
      {"label of 191", message(cat({{191}, bytes(191, 'a'), {0}})), 12, -1, nullptr},
      {"label of 63", message(cat({{63}, bytes(63, 'a'), {0}})), 12, 65, nullptr},
      {"label runs past the end", message({5, 'a', 'b'}), 12, -1, nullptr},
      {"no root label before the end", message({1, 'a'}), 12, -1, nullptr},
      {"name of 255 octets", message(name255), 12, 255, nullptr},
      {"name of 256 octets", message(name256), 12, -1, nullptr},
      {"name over 255 octets through a pointer", message(too_long_via_pointer), 12 + 250, -1,
       nullptr},
      {"name starts at the end", message({}), 12, -1, nullptr},
      {"special characters are escaped, backtick is not",
       message({6, 'a', '$', '`', '.', ';', '(', 0}), 12, 8, "a\\$`\\.\\;\\("},
      {"every escaped character", message({8, '.', '\\', '"', ';', '(', ')', '@', '$', 0}), 12, 10,
       "\\.\\\\\\\"\\;\\(\\)\\@\\$"},
      {"bytes outside printable ASCII as three digits",
       message({6, 0x00, 0x1F, ' ', 0x7F, 0x80, 0xFF, 2, '!', '~', 0}), 12, 11,
       "\\000\\031\\032\\127\\128\\255.!~"},
      {"a dot inside a label is not a separator", message({3, 'a', '.', 'b', 1, 'c', 0}), 12, 7,
       "a\\.b.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exact_buffer buf(c.msg);
    EXPECT_TRUE(agrees_with_resolver(buf, c.at));
    wire w = wire_init(buf.data.get(), buf.size);
    wire_seek(&w, c.at);
    ASSERT_FALSE(wire_failed(&w));
    char out[WIRE_NAME_BUFSIZE];
    strcpy(out, "sentinel");
    errno = 0;
    const int n = wire_name(&w, out, sizeof out);
    EXPECT_EQ(n, c.result);
    if (c.result < 0) {
      EXPECT_TRUE(wire_failed(&w));
      EXPECT_STREQ(out, "sentinel") << "a failed expansion leaves the buffer alone";
      EXPECT_EQ(wire_pos(&w), c.at);
      EXPECT_NE(errno, 0) << "the log appends the error text";
    } else {
      EXPECT_FALSE(wire_failed(&w));
      EXPECT_EQ(wire_pos(&w), c.at + static_cast<size_t>(c.result));
      if (c.expect) {
        EXPECT_STREQ(out, c.expect);
      }
    }
  }
}

// Pointers count from the start of the span: a reader over the DNS message
// inside a frame resolves them against the message, never the frame.
TEST(Wire, NamesInASubSpanPointIntoTheSubSpan) {
  bytes frame(7, 0xEE);  // bytes in front of the message: out of reach
  const bytes msg = message(cat({labels("inner.test"), {0xC0, 12}}));
  frame.insert(frame.end(), msg.begin(), msg.end());
  exact_buffer buf(frame);
  wire w = wire_init(buf.data.get(), buf.size);
  wire_skip(&w, 7);
  wire m = wire_tail(&w);
  wire_seek(&m, 12 + 12);
  char out[WIRE_NAME_BUFSIZE];
  ASSERT_EQ(wire_name(&m, out, sizeof out), 2);
  EXPECT_STREQ(out, "inner.test");
  EXPECT_EQ(wire_remaining(&m), 0u);

  // The same pointer cannot reach behind the sub-span's end.
  wire cut = wire_init(buf.data.get() + 7, 12 + 5);
  wire_seek(&cut, 12);
  EXPECT_EQ(wire_name(&cut, out, sizeof out), -1) << "the name's labels lie past the span";
}

// The 255-octet limit counts the labels with the root label, wherever the
// labels come from: around it, with labels of every length, directly and
// through a pointer.
TEST(Wire, NameLengthLimitIsTheResolvers) {
  for (size_t total = 245; total <= 260; ++total) {
    for (size_t last : {1, 2, 31, 62, 63}) {
      if (last + 2 > total) continue;
      // Labels of up to 63 in front of a last label of `last`.
      bytes name;
      size_t front = total - 1 - (last + 1);
      while (front > 0) {
        size_t l = front - 1 > 63 ? 63 : front - 1;
        if (l == 0) break;
        name.push_back(static_cast<uint8_t>(l));
        name.insert(name.end(), l, 'a');
        front -= l + 1;
      }
      if (front != 0) continue;  // no split ends exactly here
      name.push_back(static_cast<uint8_t>(last));
      name.insert(name.end(), last, 'b');
      name.push_back(0);
      SCOPED_TRACE(testing::Message() << total << " octets, last label " << last);
      exact_buffer direct(message(name));
      EXPECT_TRUE(agrees_with_resolver(direct, 12));
      EXPECT_EQ(reference(direct, 12).result >= 0, total <= 255);
      // The same labels behind a pointer, with one more label in front.
      const bytes via = cat({name, {3, 'x', 'y', 'z', 0xC0, 12}});
      exact_buffer pointed(message(via));
      EXPECT_TRUE(agrees_with_resolver(pointed, 12 + name.size()));
    }
  }
}

// Owners that point at the question name are taken without a walk; the
// others are walked, and all agree with dn_expand.
TEST(Wire, SkipNameTakesAPointerToAPlainNameAsIs) {
  const bytes question = labels("www.example.com");
  struct skip_case {
    const char* what;
    bytes msg;
    size_t at;
    size_t plain_at;
    int result;
  };
  // The name at 12 holds a pointer and its walk covers all but two bytes
  // of the 18: from 16 the extra pointer makes the loop check fire.
  const bytes tipping = {9, 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 0xC0, 13,
                         1, 0, 0xC0, 0, 0xC0, 12};
  const std::vector<skip_case> cases = {
      {"pointer to the question", message(cat({question, {0xC0, 12}})), 12 + question.size(), 12,
       2},
      {"pointer to the question, cut in half", message(cat({question, {0xC0}})),
       12 + question.size(), 12, -1},
      {"other pointer", message(cat({question, {0xC0, 16}})), 12 + question.size(), 12, 2},
      {"pointer past the end", message(cat({question, {0xC0, 0xFF}})), 12 + question.size(), 12,
       -1},
      {"plain name of its own", message(cat({question, labels("other.example")})),
       12 + question.size(), 12, 15},
      {"label type 0x40", message(cat({question, {0x40, 'x', 0}})), 12 + question.size(), 12, -1},
      {"pointer to a name that holds a pointer", tipping, 16, WIRE_NO_NAME, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exact_buffer buf(c.msg);
    EXPECT_TRUE(agrees_with_resolver(buf, c.at, c.plain_at));
    EXPECT_EQ(reference(buf, c.at).result, c.result);
  }

  exact_buffer tip(tipping);
  wire w = wire_init(tip.data.get(), tip.size);
  EXPECT_EQ(reference(tip, 12).result, 4) << "the name itself is fine";
  EXPECT_FALSE(wire_plain_name(&w, 12)) << "so it must not be taken as plain";
}

TEST(Wire, PlainNamesHaveLabelsOnly) {
  struct plain_case {
    const char* what;
    bytes msg;
    size_t at;
    bool plain;
  };
  const std::vector<plain_case> cases = {
      {"labels", message(labels("a.example")), 12, true},
      {"root", message({0}), 12, true},
      {"labels then a pointer", message(cat({labels("a"), {3, 'w', 'w', 'w', 0xC0, 12}})), 15,
       false},
      {"pointer", message({0xC0, 0}), 12, false},
      {"label type 0x80", message({0x81, 'a', 0}), 12, false},
      {"labels run off the end", message({3, 'a', 'b', 'c'}), 12, false},
      {"offset at the end", message({}), 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exact_buffer buf(c.msg);
    wire w = wire_init(buf.data.get(), buf.size);
    EXPECT_EQ(wire_plain_name(&w, c.at), c.plain);
  }
}

// Pseudo-random messages, fixed seed: short ones rich in small label
// lengths, pointers and reserved label types, where loops and the loop
// check's boundary are common; names of short labels with the odd byte to
// escape; longer ones built from long labels and pointers to earlier
// names, where the 255-octet limit and escapes are.
// Every offset of each is a name to compare, and every plain accepted name
// is tried as the earlier name a pointer may refer to.
TEST(Wire, NamesAgreeWithTheResolverOnRandomMessages) {
  std::mt19937 rng(20240611);
  auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    bytes m;
    if (round % 8 == 3) {
      // Names of the short labels most answers carry, now and then with a
      // byte that must be escaped (the characters of the zone-file syntax,
      // the bounds of the printable range) anywhere in a label, ending
      // anywhere in the message, close to its end too.
      static const uint8_t odd[] = {'.', '\\', '"', ';', '(', ')', '@', '$',
                                    0x20, 0x21, 0x7e, 0x7f, 0x80, 0xff, 0x00, 0x2d};
      m.assign(12, 0);
      const size_t labels = 1 + pick(5);
      for (size_t k = 0; k < labels; ++k) {
        const size_t l = 1 + pick(20);
        m.push_back(static_cast<uint8_t>(l));
        for (size_t i = 0; i < l; ++i)
          m.push_back(pick(12) ? static_cast<uint8_t>('a' + pick(26)) : odd[pick(sizeof odd)]);
      }
      if (pick(4)) m.push_back(0);
      for (size_t extra = pick(20); extra > 0; --extra) m.push_back(static_cast<uint8_t>(pick(256)));
    } else if (round % 8 != 7) {
      const size_t size = 12 + pick(40);
      for (size_t i = 0; i < size; ++i) {
        const unsigned r = pick(100);
        uint8_t b;
        if (r < 35) b = static_cast<uint8_t>(pick(5));
        else if (r < 55) b = 0xC0;
        else if (r < 60) b = static_cast<uint8_t>(0x40 | pick(64));
        else if (r < 65) b = static_cast<uint8_t>(0x80 | pick(64));
        else if (r < 85) b = static_cast<uint8_t>(pick(static_cast<unsigned>(size)));
        else b = static_cast<uint8_t>(pick(256));
        m.push_back(b);
      }
    } else {
      m.assign(12, 0);
      std::vector<size_t> starts;
      const size_t size = 12 + pick(600);
      while (m.size() < size) {
        starts.push_back(m.size());
        const unsigned r = pick(100);
        if (r < 55) {
          const size_t l = pick(3) ? 63 - pick(8) : pick(64);
          m.push_back(static_cast<uint8_t>(l));
          for (size_t i = 0; i < l; ++i)
            m.push_back(static_cast<uint8_t>(pick(5) ? 'a' + pick(26) : pick(256)));
        } else if (r < 75) {
          const size_t t = pick(4) ? starts[pick(static_cast<unsigned>(starts.size()))]
                                   : pick(static_cast<unsigned>(m.size() + 20));
          m.push_back(static_cast<uint8_t>(0xC0 | ((t >> 8) & 0x3F)));
          m.push_back(static_cast<uint8_t>(t));
        } else {
          m.push_back(r < 95 ? 0 : static_cast<uint8_t>(pick(256)));
        }
      }
    }
    exact_buffer buf(m);
    std::vector<size_t> plain;
    for (size_t at = 0; at < buf.size; ++at) {
      wire w = wire_init(buf.data.get(), buf.size);
      if (reference(buf, at).result >= 0) {
        ++accepted;
        if (wire_plain_name(&w, at) && at < 0x4000) plain.push_back(at);
      }
    }
    for (size_t at = 0; at <= buf.size; ++at) {
      const size_t known = plain.empty() ? WIRE_NO_NAME : plain[at % plain.size()];
      ASSERT_TRUE(agrees_with_resolver(buf, at, known)) << "round " << round;
    }
    // Every pointer to a plain accepted name, wherever it sits.
    for (size_t t : plain) {
      for (size_t at = 0; at + 1 < buf.size; ++at) {
        if (m[at] == (0xC0 | (t >> 8)) && m[at + 1] == (t & 0xFF)) {
          ASSERT_TRUE(agrees_with_resolver(buf, at, t)) << "round " << round;
        }
      }
    }
  }
  EXPECT_GT(accepted, 1000u) << "the messages must hold names that expand";
}

}  // namespace
