/*
 * Checks the JSON layer from the bottom up: text to tree, writer calls to text, and declared C++
 * records to and from both. The tree keeps repeated keys and the difference between integer and
 * float tokens, and the record reader relies on both to refuse bad input. Colour, Inner and Sample
 * are sample types whose traits specialisations drive the record tests. Error texts are compared
 * word for word, path and column included, so a change of wording or position shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace orvek::json {
namespace {

// ---- tokenizer and tree ----------------------------------------------------------

TEST(JsonParse, TellsIntegerTokensFromFloatTokens) {
  // The kind follows how the number is written: 2.0 and 1e2 are floats although their values are
  // whole. The last two items are the largest 64-bit unsigned value and the one after it.
  auto v = parse(R"([2, 2.0, -3, 1e2, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(v.ok()) << v.error().text();
  const auto& items = v->items();
  EXPECT_EQ(items[0].kind(), Kind::UInt);
  EXPECT_EQ(items[1].kind(), Kind::Float);
  EXPECT_EQ(items[2].kind(), Kind::Int);
  EXPECT_EQ(items[2].as_int(), -3);
  EXPECT_EQ(items[3].kind(), Kind::Float);
  EXPECT_EQ(items[4].kind(), Kind::UInt);
  EXPECT_EQ(items[4].as_uint(), 18446744073709551615u);
  // Past 64 bits the token can only be held as a float.
  EXPECT_EQ(items[5].kind(), Kind::Float);
}

TEST(JsonParse, KeepsRepeatedKeysInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].key, "a");
  EXPECT_EQ(v->members()[2].value.as_uint(), 3u);
  // find returns the first of the repeated members. Whoever needs to notice the repeat has to go
  // through members().
  EXPECT_EQ(v->find("a")->as_uint(), 1u);
}

TEST(JsonParse, StrictAndLenientEnds) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool allow_trailing;
    bool ok;
  };
  // The sv suffix keeps the bytes after a NUL in the view; without it the length would stop at the
  // NUL and the case would test nothing.
  const Case cases[] = {
      {"{} ", false, true},
      // The tokenizer stops at a NUL byte: what follows must not pass unseen.
      {"{}\0this is not JSON {{{"sv, false, false},
      {"[1] \0 [2]"sv, false, false},
      {"{}\0"sv, false, false},
      {"{}\0x"sv, true, true},
      {"{} x", false, false},
      {"{}{}", false, false},
      {"{} x", true, true},  // HTTP bodies: nothing past the value is looked at
      {"{}{", true, true},
      {"\xEF\xBB\xBF{}", false, false},  // byte-order mark in a request file
      {"", false, false},
      {"{", false, false},
      {"[1,]", false, false},
      {"\"\xFF\"", false, false},  // invalid UTF-8 inside a string
      {"nul", false, false},
  };
  for (const Case& c : cases) {
    ParseOptions options;
    options.allow_trailing = c.allow_trailing;
    EXPECT_EQ(parse(c.text, options).ok(), c.ok) << c.text;
  }
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  auto v = parse("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().line, 3u);
  // The bad token starts at column 8 of the third line; the check only asks for a column past the
  // indented key's first characters.
  EXPECT_GT(v.error().column, 5u);
  EXPECT_NE(v.error().text().find(" at line 3 column "), std::string::npos) << v.error().text();
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  for (const char* open : {"[", "{\"a\":"}) {
    std::string deep;
    // 100000 open levels would use up the stack of a parser that recursed without a limit, so an
    // error must come back long before that.
    for (int i = 0; i < 100000; ++i) deep += open;
    auto v = parse(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
  }
  // The limit itself is still accepted.
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok).ok());
  // One more pair of brackets makes 129 levels, the first depth that is refused.
  EXPECT_FALSE(parse("[" + ok + "]").ok());
}

// ---- writer --------------------------------------------------------------------

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The same calls run against both layouts, so only white space may differ. The writer adds
  // commas and colons itself, and empty containers stay {} and [] even in the pretty form.
  auto emit = [](Writer& w) {
    w.begin_object();
    w.key("a");
    // Written as 1.0 and not 1, so that it reads back as a float token.
    w.number(1.0);
    w.key("b");
    w.begin_array();
    w.number(std::uint64_t{2});
    w.string("x");
    w.end_array();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.key("d");
    w.begin_array();
    w.end_array();
    w.key("e");
    w.null();
    w.end_object();
  };
  Writer compact;
  emit(compact);
  EXPECT_EQ(compact.str(), R"({"a":1.0,"b":[2,"x"],"c":{},"d":[],"e":null})");
  Writer pretty(Writer::Layout::Pretty);
  emit(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": 1.0,\n  \"b\": [\n    2,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\": null\n}");
}

TEST(JsonWriter, StringEscapesAndInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bad UTF-8 is replaced, not refused. A sequence cut short, E1 88, gives one U+FFFD, while the
  // encoded surrogate ED A0 80 gives three, because A0 cannot follow ED and each byte is bad on
  // its own. The literals after \xFF and \xBD are split because a hex escape would take the b as
  // another digit.
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"ሰላም / é", "\"ሰላም / é\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},               // a real U+FFFD stays
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},            // stray byte replaced
      {"\xE1\x88", "\"\xEF\xBF\xBD\""},                   // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const Case& c : cases) {
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.out);
    // Whatever went in, what comes out parses.
    EXPECT_TRUE(parse(w.str()).ok()) << w.str();
  }
}

TEST(JsonWriter, NumberForms) {
  Writer w;
  w.begin_array();
  w.number(100000.0);
  w.number(1e-5);
  w.number(1e16);
  w.number(0.83);
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.number(-std::numeric_limits<double>::infinity());
  w.number(std::int64_t{-7});
  w.end_array();
  // A whole double keeps its ".0", and 1e16 is already written with an exponent while 1e-5 is not.
  // JSON has no form for NaN or infinity, so both become null.
  EXPECT_EQ(w.str(), "[100000.0,0.00001,1e16,0.83,null,null,-7]");
}

TEST(JsonWriter, ValueRoundTrip) {
  const char* text = R"({"a":[1,-2,2.5,"s",true,false,null,{}],"a":{"x":[]}})";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  Writer w;
  w.value(*v);
  // The text comes back unchanged, with both members named "a" and the number forms as they were.
  EXPECT_EQ(w.str(), R"({"a":[1,-2,2.5,"s",true,false,null,{}],"a":{"x":[]}})");
}

// ---- record declarations -----------------------------------------------------------

enum class Colour : std::uint8_t { Red, Green };

struct Inner {
  std::uint32_t n = 0;
  bool operator==(const Inner&) const = default;
};

// Has one field for each case the reader must handle: required, defaulted, optional, enum, list of
// records and map.
struct Sample {
  std::string name;
  double seconds = 1.5;
  // Differs from the 9 set in RecordTraits<Sample>::defaults(), so a test can tell which of the
  // two was used.
  std::uint64_t count = 3;
  std::optional<std::uint32_t> tag;
  std::optional<double> until;
  Colour colour = Colour::Green;
  std::vector<Inner> inner;
  std::map<std::string, std::int64_t> extra;
  bool operator==(const Sample&) const = default;
};

}  // namespace

// A specialisation has to stand in the namespace of its template, so the unnamed namespace is
// closed here and opened again after the traits.
template <>
struct EnumTraits<Colour> {
  static constexpr std::string_view name = "Colour";
  // Names are listed in the order of the enumerators, so "red" belongs to Red and "green" to
  // Green. Reordering one list without the other would swap their meaning.
  static constexpr std::array<std::string_view, 2> names = {"red", "green"};
};

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields = std::make_tuple(field("n", &Inner::n, kRequired));
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr std::size_t array_min = 1;
  // The order of this list matters twice: it is the order in which fields are written, and the
  // position each takes in the array form.
  static constexpr auto fields = std::make_tuple(
      field("name", &Sample::name, kRequired), field("seconds", &Sample::seconds),
      field("count", &Sample::count), field("tag", &Sample::tag, kOmitWhenAbsent),
      field("until", &Sample::until), field("colour", &Sample::colour),
      field("inner", &Sample::inner), field("extra", &Sample::extra));
  // Supplies the starting record for a read, so a field absent from the input keeps its value from
  // here.
  static Sample defaults() {
    Sample s;
    s.count = 9;
    return s;
  }
};

namespace {

TEST(JsonRecord, ReadsObjectFormWithDefaults) {
  // The unknown member has nested content, so the reader must skip a whole subtree and not just
  // one token.
  auto r = read_text<Sample>(R"({"name":"x","unknown":{"deep":[1,{"y":null}]},"seconds":2})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->seconds, 2.0);  // an integer token reads as seconds
  EXPECT_EQ(r->count, 9u);     // from defaults(), not from the member initialiser
  EXPECT_FALSE(r->tag);
  EXPECT_EQ(r->colour, Colour::Green);
}

TEST(JsonRecord, WritesDeclaredOrderAndRoundTrips) {
  Sample s;
  s.name = "n";
  s.tag = 4;
  s.inner = {{1}, {2}};
  // Given as b, a but written as a, b, because std::map keeps its keys sorted.
  s.extra = {{"b", -1}, {"a", 2}};
  std::string text = to_compact(s);
  EXPECT_EQ(text,
            R"({"name":"n","seconds":1.5,"count":3,"tag":4,"until":null,"colour":"green",)"
            R"("inner":[{"n":1},{"n":2}],"extra":{"a":2,"b":-1}})");
  auto back = read_text<Sample>(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
  auto pretty_back = read_text<Sample>(to_pretty(s));
  ASSERT_TRUE(pretty_back.ok());
  EXPECT_EQ(*pretty_back, s);

  s.tag.reset();
  // An absent tag leaves no trace because it is declared with kOmitWhenAbsent; until, also absent,
  // was written as null above.
  EXPECT_EQ(to_compact(s).find("\"tag\""), std::string::npos);
}

TEST(JsonRecord, Failures) {
  struct Case {
    const char* text;
    const char* error;  // expected Error::text()
  };
  // The path in front names the field, list index or map key that failed. The column is the last
  // character of a string or bracket, but one past a number: "1" in quotes fills columns 23 to 25
  // and is reported at 25, while 2.0 fills 21 to 23 and is reported at 24.
  const Case cases[] = {
      {R"({"name":"a","count":1,"count":2})", "duplicate field `count` at line 1 column 32"},
      {R"({"seconds":1})", "missing field `name` at line 1 column 13"},
      {R"({"name":"a","count":2.0})", "count: invalid type: floating point `2.0`, expected u64 at line 1 column 24"},
      {R"({"name":"a","count":-1})", "count: invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"name":"a","tag":4294967296})", "tag: invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"name":"a","seconds":"1"})", "seconds: invalid type: string \"1\", expected f64 at line 1 column 25"},
      {R"({"name":"a","inner":[{"n":1},{}]})", "inner[1]: missing field `n` at line 1 column 31"},
      {R"({"name":"a","colour":"Red"})", "colour: unknown variant `Red`, expected one of `red`, `green` at line 1 column 26"},
      {R"({"name":"a","colour":{"red":1}})", "colour: invalid type: integer `1`, expected unit variant at line 1 column 30"},
      {R"({"name":"a","colour":{}})", "colour: invalid value: map with 0 keys, expected enum Colour at line 1 column 23"},
      {R"({"name":"a","colour":3})", "colour: invalid type: integer `3`, expected enum Colour at line 1 column 23"},
      {R"({"name":"a","extra":{"k":1,"k":2}})", "extra.k: duplicate key `k` at line 1 column 33"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      {R"(["a",1,2,null,null,"red",[],{},9])", "invalid length 9, expected fewer elements in array at line 1 column 33"},
  };
  for (const Case& c : cases) {
    auto r = read_text<Sample>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonRecord, ArrayFormFillsTheTailWithDefaults) {
  // Four of the eight fields are given, and by position they are name, seconds, count and tag. The
  // rest keep their defaults.
  auto r = read_text<Sample>(R"(["a", 2, 5, 7])");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->seconds, 2.0);
  EXPECT_EQ(r->count, 5u);
  EXPECT_EQ(r->tag, 7u);
  EXPECT_EQ(r->colour, Colour::Green);
}

TEST(JsonRecord, EnumReadsNameOrOneKeyObject) {
  // Besides the plain name, a variant may be an object with the name as its only key and null as
  // its value; Failures shows that a 1 in place of the null is refused.
  auto r = read_text<Sample>(R"({"name":"a","colour":{"red":null}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->colour, Colour::Red);
}

TEST(JsonRecord, ReadsFromParsedTreeAndSeesRepeatedKeys) {
  // Command arguments arrive already parsed; a repeated key must still fail.
  auto tree = parse(R"({"args":{"name":"a","name":"b"}})");
  ASSERT_TRUE(tree.ok());
  auto r = read<Sample>(*tree->find("args"));
  ASSERT_FALSE(r.ok());
  // Works because the parsed tree keeps both members; a tree that merged them would hide the
  // mistake.
  EXPECT_EQ(r.error().message, "duplicate field `name`");
}

TEST(JsonRecord, TakingReadGivesWhatTheCopyingReadGives) {
  // Strings move out of the tree; records and errors (paths through map keys
  // included) stay those of the copying read.
  const char* texts[] = {
      R"({"name":"a long name that does not fit in place","extra":{"k":1,"j":2},"inner":[{"n":3}]})",
      R"(["first",1,2,3])",
      R"({"name":"a","extra":{"k":1,"k":2}})",
      R"({"name":"a","name":"b"})",
      R"({"name":"a","extra":{"key of some length":"x"}})",
      R"({"name":"a","inner":[{"n":1},{}]})",
  };
  for (const char* text : texts) {
    auto tree = parse(text);
    ASSERT_TRUE(tree.ok()) << text;
    auto copied = read<Sample>(*tree);
    // The taking read empties strings in the tree it is given, so it gets a copy of its own.
    Value own = *tree;
    auto taken = read_taking<Sample>(own);
    ASSERT_EQ(copied.ok(), taken.ok()) << text;
    if (copied.ok()) {
      EXPECT_EQ(*copied, *taken) << text;
      // An empty name shows that the string was really moved out and not copied. The array form
      // has no members to look up, so the first half of the condition skips it.
      EXPECT_TRUE(own.kind() != Kind::Object || own.find("name")->as_string().empty()) << text;
    } else {
      EXPECT_EQ(copied.error().text(), taken.error().text()) << text;
      EXPECT_EQ(copied.error().offset, taken.error().offset) << text;
    }
  }
}

}  // namespace
}  // namespace orvek::json
