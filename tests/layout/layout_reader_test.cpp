/*
 * Pins down how YAML text becomes a LayoutValue tree, and which message comes out when it cannot.
 * Most tests are tables: a row's text is parsed, directly or through value_of or reader_error, and
 * the result is compared with a value built by the one-letter helpers or searched for message
 * fragments. Further tests cover LayoutValue itself, its text forms and its integers beyond 64
 * bits. The file tests share a fixture that owns a temporary folder. The permission test, built
 * only off Windows, reads from a forked child so that the test process keeps its own user.
 */
#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/layout.h"
#include "orvane/text_decoding.h"
#include "orvane/utf8_path.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::ui::LayoutReadError;
using orvane::ui::LayoutValue;
using orvane::ui::parse_layout_text;
using orvane::ui::read_layout_file;
using orvane::ui::YamlSyntaxError;
using Type = LayoutValue::Type;

LayoutValue I(std::int64_t v) { return LayoutValue::integer(v); }
// Takes decimal text because the numbers it is meant for do not fit std::int64_t. A number that
// does fit compares equal to I() of the same value.
LayoutValue BigI(const std::string& decimal) { return LayoutValue::integer_from_decimal(decimal); }
LayoutValue F(double v) { return LayoutValue::floating(v); }
LayoutValue B(bool v) { return LayoutValue::boolean(v); }
LayoutValue S(std::string v) { return LayoutValue::text(std::move(v)); }
LayoutValue D(std::string v) { return LayoutValue::date(std::move(v)); }
LayoutValue T(std::string v) { return LayoutValue::timestamp(std::move(v)); }
const LayoutValue N = LayoutValue::null();
const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Value under "v" of the document "v: <scalar>".
LayoutValue value_of(const std::string& scalar) {
    // The scalar is pasted in as it stands, so a row can bring its own quotes, tag, comment or
    // block text.
    const LayoutValue doc = parse_layout_text("v: " + scalar + "\n");
    const LayoutValue* v = doc.get("v");
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns one. The null value handed back lets the caller go on.
    if (v == nullptr) {
        ADD_FAILURE() << "no key v";
        return {};
    }
    // Returned as a copy, since doc is a local and the pointer from get must not outlive it.
    return *v;
}

// NaN is unequal to itself, so a plain comparison would fail for a correct NaN. The type is
// asserted first, which returns before as_double is called on a value of another type.
void expect_same(const LayoutValue& got, const LayoutValue& want) {
    if (want.type() == Type::floating && std::isnan(want.as_double())) {
        ASSERT_EQ(got.type(), Type::floating) << got.to_text();
        EXPECT_TRUE(std::isnan(got.as_double()));
        return;
    }
    // The type names are printed as well because the text forms can be equal: I(5) and S("5") both
    // read 5.
    EXPECT_EQ(got, want) << "got " << got.type_name() << " " << got.to_text() << ", want " << want.type_name()
                         << " " << want.to_text();
}

// Exceptions other than YamlSyntaxError pass through and fail the test. The text for "no error"
// holds none of the fragments the error table looks for, so input that is wrongly accepted fails
// there too.
std::string reader_error(const std::string& text) {
    try {
        parse_layout_text(text);
    } catch (const YamlSyntaxError& e) {
        return e.what();
    }
    return "(no error)";
}

// One table row: the text placed after "v: " and the value it must produce.
struct ScalarCase {
    std::string scalar;
    LayoutValue expected;
};

// Plain text that fits no typed form becomes a string, not an error. Near misses such as yEs, 08
// and 1e3 therefore stand beside the spellings that do match.
TEST(LayoutReader, TypesPlainAndQuotedScalarsByYaml11Rules) {
    // A leading 0 means octal, so 017 is 1*8 + 7 = 15. Colons separate base-60 places: 190:20:30
    // is 190*3600 + 20*60 + 30 = 685230, and 1:60 stays text because a later place ends at 59.
    // Underscores are dropped, so 1__0 is 10. The same rules hold beyond 64 bits: 0b1 with 64
    // zeros is 2^64, and 99999999999999999999:00 is that number times 60.
    const std::vector<ScalarCase> cases = {
        // null
        {"~", N}, {"null", N}, {"Null", N}, {"NULL", N}, {"", N}, {"nULL", S("nULL")},
        // bool: three spellings of six words; single letters and odd case are text
        {"yes", B(true)}, {"Yes", B(true)}, {"YES", B(true)}, {"yEs", S("yEs")},
        {"no", B(false)}, {"No", B(false)}, {"NO", B(false)},
        {"true", B(true)}, {"True", B(true)}, {"TRUE", B(true)}, {"tRUE", S("tRUE")},
        {"false", B(false)}, {"False", B(false)}, {"FALSE", B(false)},
        {"on", B(true)}, {"On", B(true)}, {"ON", B(true)},
        {"off", B(false)}, {"Off", B(false)}, {"OFF", B(false)},
        {"y", S("y")}, {"n", S("n")}, {"Y", S("Y")}, {"N", S("N")},
        // int
        {"0", I(0)}, {"42", I(42)}, {"-17", I(-17)}, {"+12", I(12)}, {"-0", I(0)},
        {"1_000", I(1000)}, {"1__0", I(10)}, {"1_", I(1)}, {"0_", I(0)},
        {"017", I(15)}, {"007", I(7)}, {"-0_17", I(-15)},
        {"08", S("08")}, {"09", S("09")}, {"0o17", S("0o17")},
        {"0b1010", I(10)}, {"-0b101", I(-5)}, {"0b_1_0", I(2)},
        {"0x1F", I(31)}, {"0x_1F", I(31)}, {"-0x1f", I(-31)}, {"0xFF_FF", I(65535)}, {"0x", S("0x")},
        {"1:30:00", I(5400)}, {"190:20:30", I(685230)}, {"-1:30", I(-90)}, {"1:5", I(65)},
        {"0:30", S("0:30")}, {"1:60", S("1:60")}, {"1:2:x", S("1:2:x")},
        {"9223372036854775807", I(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
        {"-0x8000000000000000", I(std::numeric_limits<std::int64_t>::min())},
        // int beyond 64 bits, in every form
        {"9223372036854775808", BigI("9223372036854775808")},
        {"123_456_789_012_345_678_901_234_567_890", BigI("123456789012345678901234567890")},
        {"-123456789012345678901234567890", BigI("-123456789012345678901234567890")},
        {"0123456789012345678901234567890", S("0123456789012345678901234567890")},  // 8 and 9 are no octal digits
        {"-0x8000000000000001", BigI("-9223372036854775809")},
        {"0x1_0000_0000_0000_0000", BigI("18446744073709551616")},
        {"0b1" + std::string(64, '0'), BigI("18446744073709551616")},
        {"02" + std::string(21, '0'), BigI("18446744073709551616")},
        {"99999999999999999999:00", BigI("5999999999999999999940")},
        {"-1" + std::string(40, '0') + ":59:59", BigI("-36" + std::string(38, '0') + "3599")},
        {"0" + std::string(30, '7'), BigI("1237940039285380274899124223")},
        // float: a point is required, an exponent needs its sign
        {"1.5", F(1.5)}, {"-1.5", F(-1.5)}, {"+1.5", F(1.5)}, {"1.", F(1.0)}, {".5", F(0.5)},
        {"-.5", S("-.5")}, {".", S(".")}, {"1_000.5", F(1000.5)}, {"1._5", F(1.5)},
        {"1.5e+3", F(1500.0)}, {"1.e+3", F(1000.0)}, {"1.5E-1", F(0.15)}, {".5e+1", F(5.0)},
        {"1.5e3", S("1.5e3")}, {"1e3", S("1e3")}, {"1e+3", S("1e+3")},
        {"1.0e+400", F(INF)},
        {"190:20:30.15", F(685230.15)}, {"0:30.5", F(30.5)}, {"-1:30.5", F(-90.5)},
        {".inf", F(INF)}, {".Inf", F(INF)}, {"+.INF", F(INF)}, {"-.inf", F(-INF)}, {".iNf", S(".iNf")},
        {".nan", F(NaN)}, {".NaN", F(NaN)}, {".NAN", F(NaN)}, {"-.nan", S("-.nan")},
        // dates and timestamps
        {"2002-12-14", D("2002-12-14")}, {"2002-1-14", S("2002-1-14")}, {"2004-02-29", D("2004-02-29")},
        {"2001-12-14t21:59:43.10-05:00", T("2001-12-14T21:59:43.1-05:00")},
        {"2001-12-14 21:59:43.10 -5", T("2001-12-14T21:59:43.1-05:00")},
        {"2001-12-15T02:59:43.1Z", T("2001-12-15T02:59:43.1Z")},
        {"2001-12-15 2:59:43.10", T("2001-12-15T02:59:43.1")},
        {"2001-1-1T1:00:00", T("2001-01-01T01:00:00")},
        {"2001-12-14T21:59:43.000+01", T("2001-12-14T21:59:43+01:00")},
        {"2001-12-14T21:59", S("2001-12-14T21:59")},
        // text: everything else, and every quoted scalar
        {"abc", S("abc")}, {"=", S("=")}, {"1,5", S("1,5")}, {"12 apples", S("12 apples")},
        {"'5'", S("5")}, {"\"yes\"", S("yes")}, {"'~'", S("~")}, {"''", S("")}, {"\"1.5\"", S("1.5")},
        {"'2002-12-14'", S("2002-12-14")}, {"|\n  5\n", S("5\n")},
        // quotes that open no quoted scalar, and quoted scalars that close
        {"it's", S("it's")}, {"a\"b", S("a\"b")}, {"|\n  \"x\n", S("\"x\n")}, {"\"x\" # \"y", S("x")},
        {"'x''\"'", S("x'\"")}, {"\"x\\\\\"", S("x\\")}, {"\"a\n  b\"", S("a b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scalar: " + c.scalar);
        // Goes through expect_same because the table has .nan rows.
        expect_same(value_of(c.scalar), c.expected);
    }
}

TEST(LayoutReader, HonoursStandardTags) {
    // A tag replaces the type the text would get by itself and can admit more spellings: 1e3 is
    // text when untagged but 1000.0 under !!float, and oN is accepted by !!bool. A lone "!" forces
    // text. !!omap joins its one-key mappings into one mapping, while !!pairs keeps both entries
    // for a as two-item lists, and !!set gives each member a null value.
    const std::vector<ScalarCase> cases = {
        {"!!str 5", S("5")}, {"!!str ~", S("~")}, {"!!str yes", S("yes")}, {"!!str", S("")},
        {"!!int \"5\"", I(5)}, {"!!int '0x10'", I(16)}, {"!!int -1:30", I(-90)},
        {"!!float 5", F(5.0)}, {"!!float '1e3'", F(1000.0)}, {"!!float 1.5e3", F(1500.0)},
        {"!!float -.NaN", F(NaN)}, {"!!float -.INF", F(-INF)}, {"!!float 1:30", F(90.0)},
        {"!!bool 'yes'", B(true)}, {"!!bool NO", B(false)}, {"!!bool oN", B(true)},
        {"!!null ''", N}, {"!!null", N}, {"!!null ~", N},
        {"!!timestamp '2001-12-14'", D("2001-12-14")},
        {"!!int '0x10000000000000000'", BigI("18446744073709551616")},
        {"!!float 99999999999999999999:00", F(5.99999999999999999994e21)},
        {"!!str 123456789012345678901234567890", S("123456789012345678901234567890")},
        {"!<tag:yaml.org,2002:int> '7'", I(7)},
        {"! 5", S("5")},
        {"!!seq [a]", LayoutValue::list({S("a")})},
        {"!!map {a: 1}", LayoutValue::mapping({{S("a"), I(1)}})},
        {"!!omap [b: 1, a: 2]", LayoutValue::mapping({{S("b"), I(1)}, {S("a"), I(2)}})},
        {"!!pairs [a: 1, a: 2]",
         LayoutValue::list({LayoutValue::list({S("a"), I(1)}), LayoutValue::list({S("a"), I(2)})})},
        {"!!set {a, b}", LayoutValue::mapping({{S("a"), N}, {S("b"), N}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value: " + c.scalar);
        expect_same(value_of(c.scalar), c.expected);
    }
    // A %TAG handle for the standard prefix is the same tag.
    EXPECT_EQ(*parse_layout_text("%TAG !y! tag:yaml.org,2002:\n---\nv: !y!int '3'\n").get("v"), I(3));
}

TEST(LayoutReader, MappingKeysAreTypedAndLaterDuplicatesWin) {
    // Six entries go in and five remain. The second a replaces the value of the first but keeps
    // its place, so it is still entry 0. The int 1 and the quoted '1' differ in type and stay
    // apart.
    const LayoutValue doc = parse_layout_text("a: 1\nb: 2\na: 3\nyes: x\n1: y\n'1': z\n");
    const auto& entries = doc.as_mapping();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], std::make_pair(S("a"), I(3)));
    EXPECT_EQ(entries[1], std::make_pair(S("b"), I(2)));
    EXPECT_EQ(entries[2], std::make_pair(B(true), S("x")));
    EXPECT_EQ(entries[3], std::make_pair(I(1), S("y")));
    EXPECT_EQ(entries[4], std::make_pair(S("1"), S("z")));
    // The plain key yes was read as the bool true, so a lookup by the text "yes" finds nothing.
    EXPECT_EQ(doc.get("yes"), nullptr);
}

TEST(LayoutReader, KeysOfEveryTypeAreComparedByValue) {
    // Eighteen entries fold into twelve. 0x1 repeats 1, the long hex number repeats the long
    // decimal one, and equal lists and mappings replace each other. 1 and 1.0 stay apart because
    // their types differ, and the two .nan keys stay apart because NaN equals nothing. -0.0 equals
    // 0.0, so it changes that entry's value while the key keeps its first spelling.
    const LayoutValue doc = parse_layout_text(R"(
[1, 2]: a
1: b
1.0: c
{k: [x]}: d
123456789012345678901234567890: e
.nan: f
0.0: g
[1, 2]: h
0x1: i
{k: [x]}: j
0x18ee90ff6c373e0ee4e3f0ad2: k
.nan: l
-0.0: m
2002-12-14: n
'2002-12-14': o
~: p
null: q
[1, [2]]: r
)");
    std::vector<std::string> entries;
    for (const auto& [key, value] : doc.as_mapping()) {
        entries.push_back(key.to_text() + "=" + value.to_text());
    }
    // to_text leaves a top-level string unquoted, so the date key and the quoted one print alike.
    // Their values n and o tell them apart.
    EXPECT_EQ(entries, (std::vector<std::string>{"[1, 2]=h", "1=i", "1.0=c", "{\"k\": [\"x\"]}=j",
                                                 "123456789012345678901234567890=k", "nan=f", "0.0=m", "nan=l",
                                                 "2002-12-14=n", "2002-12-14=o", "null=q", "[1, [2]]=r"}));
}

// Two equal alias trees built apart, as keys: each stands for 9^11 leaves,
// which a comparison that walks them would take minutes over.
TEST(LayoutReader, AliasTreesAsKeysAreComparedWithoutExpandingThem) {
    // Returns twelve anchored list items. Level 0 holds the leaf and eight x, and each higher
    // level holds nine aliases of the level below, so the text grows by one line per level while
    // the tree it stands for grows ninefold.
    const auto tree = [](const std::string& name, const std::string& leaf) {
        std::string yaml = "- &" + name + "0 [" + leaf + ",x,x,x,x,x,x,x,x]\n";
        for (int level = 1; level <= 11; ++level) {
            const std::string below = "*" + name + std::to_string(level - 1);
            yaml += "- &" + name + std::to_string(level) + " [" + below;
            for (int i = 1; i < 9; ++i) {
                yaml += "," + below;
            }
            yaml += "]\n";
        }
        return yaml;
    };
    // a and b are equal but have separate anchors, so recognising the same node is not enough to
    // match them. c differs in the first item of its lowest level, the deepest place a difference
    // can be.
    const std::string yaml = "trees:\n" + tree("a", "x") + tree("b", "x") + tree("c", "y") +
                             "keys:\n  ? *a11\n  : first\n  ? *b11\n  : second\n  ? *c11\n  : third\n";
    EXPECT_LT(yaml.size(), 2000u);
    const LayoutValue doc = parse_layout_text(yaml);
    const auto& keys = doc.get("keys")->as_mapping();
    // *b11 counts as a repeat of *a11 and overwrites its value, which leaves two keys, the second
    // of them *c11.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].second, S("second"));
    EXPECT_EQ(keys[1].second, S("third"));
}

// Comparing every int key with every other one took minutes for this many.
TEST(LayoutReader, ManyIntegerKeysAreComparedInLinearTime) {
    // No clock is checked here. Comparing each key with those before it would take about 200000^2
    // / 2, or 2*10^10, comparisons, and would show as a very long run.
    constexpr int KEYS = 200000;
    std::string yaml = "{";
    for (int i = 0; i < KEYS; ++i) {
        yaml += std::to_string(i) + ": 0, ";
    }
    // Repeats the first key, so the test also proves that duplicates are still found: the size
    // stays at KEYS and the front entry takes the new value.
    yaml += "0: last}";
    const LayoutValue doc = parse_layout_text(yaml);
    ASSERT_EQ(doc.as_mapping().size(), static_cast<std::size_t>(KEYS));
    EXPECT_EQ(doc.as_mapping().front(), std::make_pair(I(0), S("last")));
}

TEST(LayoutReader, MergeKeysMergeWithExplicitKeysWinning) {
    // Merged pairs come ahead of the mapping's own keys in the expected results, wherever << is
    // written. A merge list is laid down last mapping first: for "several", b: 3 and c: 4 come
    // from other, then base appends a: 1 and sets b to 2 in place, and d follows. That gives the
    // order b, c, a, d.
    const LayoutValue doc = parse_layout_text(R"(
base: &base {a: 1, b: 2}
other: &other {b: 3, c: 4}
single:
  <<: *base
  b: 20
several:
  <<: [*base, *other]
  d: 5
explicit-first:
  a: 10
  <<: *base
two-merge-keys:
  <<: *base
  <<: *other
inline:
  <<: {x: 1}
quoted:
  "<<": *base
tagged:
  !!merge <<: *other
)");
    auto mapping_of = [&](const char* key) { return *doc.get(key); };
    using M = LayoutValue::Mapping;
    EXPECT_EQ(mapping_of("single"), LayoutValue::mapping(M{{S("a"), I(1)}, {S("b"), I(20)}}));
    // Earlier mappings in a merge list win over later ones.
    EXPECT_EQ(mapping_of("several"),
              LayoutValue::mapping(M{{S("b"), I(2)}, {S("c"), I(4)}, {S("a"), I(1)}, {S("d"), I(5)}}));
    // a keeps 10 although the merge is written after it.
    EXPECT_EQ(mapping_of("explicit-first"), LayoutValue::mapping(M{{S("a"), I(10)}, {S("b"), I(2)}}));
    // With two separate merge keys the later one wins, so b is 3. This is the reverse of the rule
    // inside a merge list.
    EXPECT_EQ(mapping_of("two-merge-keys"),
              LayoutValue::mapping(M{{S("a"), I(1)}, {S("b"), I(3)}, {S("c"), I(4)}}));
    EXPECT_EQ(mapping_of("inline"), LayoutValue::mapping(M{{S("x"), I(1)}}));
    // Quoting makes << an ordinary text key, so base ends up as its value and nothing is merged.
    EXPECT_EQ(mapping_of("quoted"), LayoutValue::mapping(M{{S("<<"), mapping_of("base")}}));
    EXPECT_EQ(mapping_of("tagged"), mapping_of("other"));
}

TEST(LayoutReader, AnchorsAliasesAndEmptyDocuments) {
    // The anchor n is defined twice, and an alias refers to the latest definition before it, so z
    // is 2.
    const LayoutValue doc = parse_layout_text("x: &v [1, {k: on}]\ny: *v\na: &n 1\na2: &n 2\nz: *n\n");
    EXPECT_EQ(*doc.get("y"), *doc.get("x"));
    EXPECT_EQ(*doc.get("z"), I(2));

    // A document without content parses to null and raises no error, so a caller has to expect a
    // null root.
    for (const char* empty : {"", "# nothing here\n", "---\n", "--- ~\n"}) {
        SCOPED_TRACE(empty);
        EXPECT_TRUE(parse_layout_text(empty).is_null());
    }
    // The root need not be a mapping, and the end marker "..." does not count as the start of a
    // second document.
    EXPECT_EQ(parse_layout_text("- a\n- 1\n"), LayoutValue::list({S("a"), I(1)}));
    EXPECT_EQ(parse_layout_text("a: 1\n...\n"), LayoutValue::mapping({{S("a"), I(1)}}));
}

// Each fragment must occur somewhere in the message. Their order and the words between them are
// left open.
struct ErrorCase {
    std::string text;
    std::vector<std::string> fragments;
};

TEST(LayoutReader, RejectsWithLineAndColumn) {
    // In "a: 日本: x" the second colon is the 6th character but the 10th byte, so column 6 shows
    // that characters are counted. Both rows for the length limit hold scalars of 10002
    // characters: 2 + 10000 for the hex number, 1 + 9998 + 3 for the base-60 one. The row with a
    // NUL passes its length of 5, since the string would otherwise stop at the NUL.
    const std::vector<ErrorCase> cases = {
        // syntax, with positions in characters, not bytes
        {"title: x\nlayout:\n  - a: 1\n b: 2\n", {"line 4, column 2: "}},
        {"a: 日本: x\n", {"line 1, column 6: ", "illegal map value"}},
        {"a: [1, 2\n", {"line 2, column 1: "}},
        {"a: *nope\n", {"line 1, column 4: ", "anchor"}},
        {"a: b\n\tc: d\n", {"line 2, column 1: "}},
        // a quoted scalar that runs to the end, at its opening quote
        {"title: \"unclosed\nfn-path: a.b\n", {"line 1, column 8: ", "no closing quote"}},
        {"title: 'unclosed\n", {"line 1, column 8: ", "no closing quote"}},
        {"a: 'x''\n", {"line 1, column 4: ", "no closing quote"}},
        {"a: \"x\\\"\n", {"line 1, column 4: ", "no closing quote"}},
        {"a: !!str &n\n  # why\n  \"x\n", {"line 3, column 3: ", "no closing quote"}},
        {"a:\n  - [1, \"x\n", {"line 2, column 9: ", "no closing quote"}},
        {"\"key: 1\n", {"line 1, column 1: ", "no closing quote"}},
        {"? \"key\n", {"line 1, column 3: ", "no closing quote"}},
        {"a: \"x\"\nb: \"y\n", {"line 2, column 4: ", "no closing quote"}},
        {"a: \"日本\n", {"line 1, column 4: ", "no closing quote"}},
        {"日本: \"x\n", {"line 1, column 5: ", "no closing quote"}},
        {"a: x\nb: '", {"line 2, column 4: "}},
        // a second document
        {"a: 1\n---\nb: 2\n", {"line 2, column 1: ", "single document"}},
        {"a: 1\n--- x\n", {"line 2, column 1: ", "single document"}},
        {"a: 1\n---\n", {"single document"}},
        // tags
        {"a: !foo x\n", {"line 1, column 4: ", "unknown tag !foo"}},
        {"a: !!python/object:os.system x\n", {"unsupported tag !!python/object:os.system"}},
        {"a: !foo [x]\n", {"unknown tag !foo"}},
        {"a: !!binary aGk=\n", {"!!binary"}},
        {"a: !!int abc\n", {"'abc' does not fit the tag !!int"}},
        {"a: !!int 1.5\n", {"does not fit the tag !!int"}},
        {"a: !!int 08\n", {"does not fit the tag !!int"}},
        {"a: !!float abc\n", {"does not fit the tag !!float"}},
        {"a: !!bool maybe\n", {"does not fit the tag !!bool"}},
        {"a: !!null x\n", {"does not fit the tag !!null"}},
        {"a: !!timestamp 2001-13-01\n", {"month"}},
        {"a: !!str [a]\n", {"!!str needs a scalar"}},
        {"a: !!map [a]\n", {"!!map needs a mapping"}},
        {"a: !!seq x\n", {"!!seq needs a sequence"}},
        {"a: !!omap [1, 2]\n", {"!!omap"}},
        // values that resolve to a type they cannot be
        {"a:\n  b: 0x_\n", {"line 2, column 6: ", "no digits"}},
        {"a: 0x" + std::string(10000, 'f') + "\n", {"line 1, column 4: ", "longer than 10000 characters"}},
        {"a: 1" + std::string(9998, '0') + ":00\n", {"longer than 10000 characters"}},
        {"a: 2001-02-29\n", {"line 1, column 4: ", "invalid date"}},
        {"a: 0000-01-01\n", {"invalid date"}},
        {"a: 2001-12-14T24:00:00\n", {"hour"}},
        {"a: 2001-12-14 21:59:43 +24\n", {"time zone"}},
        // structure
        {"x: &a [1, *a]\n", {"line 1, column 11: ", "*a", "recursive"}},
        {"m:\n  <<: 5\n", {"line 2, column 7: ", "for merging", "int"}},
        {"m:\n  <<: [{a: 1}, 5]\n", {"for merging"}},
        {"m:\n  <<:\n", {"for merging", "null"}},
        // characters YAML does not allow, and bytes that are not UTF-8
        {"a: 1\nb: x\x07y\n", {"line 2, column 5: ", "#x0007"}},
        {std::string("a: \0\n", 5), {"line 1, column 4: ", "#x0000"}},
        {"a: \xc2\x9b\n", {"#x009b"}},
        {"a: é\xff\n", {"line 1, column 5: ", "invalid UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        const std::string message = reader_error(c.text);
        for (const auto& fragment : c.fragments) {
            // The whole message is printed on failure, as the fragment alone would not show what
            // the reader said instead.
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
        }
    }
}

TEST(LayoutValue, TypeNamesTextFormsAndEmptiness) {
    struct Case {
        LayoutValue value;
        const char* type_name;
        std::string text;
        bool empty;
    };
    // A double with a whole value keeps its ".0", so 5.0 does not read like the int 5. Strings are
    // bare at the top level but quoted and escaped inside a list or mapping, where 1 and "1" would
    // otherwise look the same. Zero, -0.0 and false count as empty along with null and the empty
    // string, list and mapping, while NaN does not.
    const std::vector<Case> cases = {
        {N, "null", "null", true},
        {B(true), "bool", "true", false},
        {B(false), "bool", "false", true},
        {I(42), "int", "42", false},
        {I(-7), "int", "-7", false},
        {I(0), "int", "0", true},
        {BigI("123456789012345678901234567890"), "int", "123456789012345678901234567890", false},
        {BigI("-0009223372036854775809"), "int", "-9223372036854775809", false},
        {F(1.5), "double", "1.5", false},
        {F(5.0), "double", "5.0", false},
        {F(123456789.0), "double", "123456789.0", false},
        {F(0.1), "double", "0.1", false},
        {F(1e20), "double", "1e+20", false},
        {F(-INF), "double", "-inf", false},
        {F(NaN), "double", "nan", false},
        {F(0.0), "double", "0.0", true},
        {F(-0.0), "double", "-0.0", true},
        {S(""), "str", "", true},
        {S("a \"b\""), "str", "a \"b\"", false},
        {D("2002-12-14"), "date", "2002-12-14", false},
        {T("2001-12-14T21:59:43.1Z"), "timestamp", "2001-12-14T21:59:43.1Z", false},
        {LayoutValue::list({}), "list", "[]", true},
        {LayoutValue::list({I(1), S("a\"\n"), N, LayoutValue::list({B(true)}), D("2002-12-14")}), "list",
         "[1, \"a\\\"\\n\", null, [true], 2002-12-14]", false},
        {LayoutValue::mapping({}), "mapping", "{}", true},
        {LayoutValue::mapping({{S("k"), LayoutValue::list({F(2.5)})}, {I(1), S("x")}}), "mapping",
         "{\"k\": [2.5], 1: \"x\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.value.type_name(), c.type_name);
        EXPECT_EQ(c.value.to_text(), c.text);
        EXPECT_EQ(c.value.is_empty(), c.empty);
    }
    // An accessor of the wrong type throws; it does not convert the int to text.
    EXPECT_THROW(I(1).as_text(), std::logic_error);
}

TEST(LayoutValue, IntegersOfAnySizeAreExact) {
    // -2^63 still fits std::int64_t, so building it from text or from the number must give equal
    // values.
    EXPECT_EQ(BigI("-9223372036854775808"), I(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(BigI("00042"), I(42));
    EXPECT_EQ(BigI("-0"), I(0));
    EXPECT_TRUE(BigI("9223372036854775807").fits_int64());
    // 9223372036854775808 is 2^63, one more than the largest std::int64_t. integer_text still
    // gives it exactly, while as_int throws and does not wrap to a negative number.
    EXPECT_FALSE(BigI("9223372036854775808").fits_int64());
    EXPECT_EQ(BigI("9223372036854775808").integer_text(), "9223372036854775808");
    EXPECT_THROW(BigI("9223372036854775808").as_int(), std::out_of_range);
    EXPECT_EQ(BigI("123456789012345678901234567890"), BigI("0123456789012345678901234567890"));
    EXPECT_FALSE(BigI("123456789012345678901234567890") == BigI("123456789012345678901234567891"));
    EXPECT_FALSE(BigI("123456789012345678901234567890") == BigI("-123456789012345678901234567890"));
    // An int and a double are unequal even when the double is the closest one to that int.
    EXPECT_FALSE(BigI("123456789012345678901234567890") == F(1.2345678901234568e29));
    // The accepted form is an optional minus followed by decimal digits. The reader understands +1
    // and 0x1 in a layout, but this factory rejects both.
    for (const char* bad : {"", "-", "1.5", "+1", " 1", "1e3", "0x1"}) {
        EXPECT_THROW(BigI(bad), std::invalid_argument) << bad;
    }
}

TEST(LayoutValue, TextFormOfAnAliasBombStaysBounded) {
    // a holds nine x and each of the nine letters after it holds nine aliases of the one before,
    // so j stands for 9^10, about 3.5 billion, leaves. Writing them all out would exhaust memory
    // long before the test ended.
    std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        yaml += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) {
            // c - 1 has type int, so the cast is needed to append a letter. For c == 'b' the item
            // is *a.
            yaml += std::string(i > 0 ? ", " : "") + "*" + static_cast<char>(c - 1);
        }
        yaml += "]\n";
    }
    const LayoutValue doc = parse_layout_text(yaml);
    const std::string text = doc.get("j")->to_text();
    // The closing "..." checked next shows that the text was cut off, so its end need not be
    // balanced brackets.
    EXPECT_LT(text.size(), 70u * 1024u);
    EXPECT_TRUE(text.ends_with("...")) << text.substr(text.size() - 20);
}

// GoogleTest builds a new fixture object for each test, so files_ is constructed afresh and no
// test relies on a file from another.
class LayoutFile : public ::testing::Test {
protected:
    // The file name is the same on each call, so a test has to finish reading one text before it
    // writes the next.
    std::string write(const std::string& bytes) { return files_.write("ui-layout.yaml", bytes).string(); }

public:
    // Public and static so that read_error_unprivileged, a free function without a fixture object,
    // can call it. The prefix records which exception type arrived, since the message alone would
    // not prove that.
    static std::string read_error(const std::string& path) {
        try {
            read_layout_file(path);
        } catch (const YamlSyntaxError& e) {
            return std::string("syntax: ") + e.what();
        } catch (const LayoutReadError& e) {
            return std::string("read: ") + e.what();
        }
        return "(no error)";
    }

protected:
    // Has to stay above dir_, which is initialised from it: members are constructed in the order
    // they are declared.
    orvane::test::TempDir files_{"layout_test"};
    const fs::path dir_ = files_.path();
};

TEST_F(LayoutFile, ReadsUtf8WithByteOrderMarkAndAnyLineBreaks) {
    // The text mixes CRLF with a lone CR, and each must end a line. If the byte order mark were
    // kept, it would become part of the first key and the lookup of title would fail.
    const std::string path = write("\xEF\xBB\xBFtitle: Café ☕\r\nfn-path: main.main\rport: 0x1F\r\n");
    const LayoutValue doc = read_layout_file(path);
    // Asserted because the next line dereferences the pointer.
    ASSERT_NE(doc.get("title"), nullptr);
    EXPECT_EQ(*doc.get("title"), S("Café ☕"));
    EXPECT_EQ(*doc.get("fn-path"), S("main.main"));
    EXPECT_EQ(*doc.get("port"), I(31));
}

TEST_F(LayoutFile, FileThatCannotBeReadOrDecodedIsAReadError) {
    // Not UTF-8: an error where the system's encoding is UTF-8 (Linux; Windows
    // with the UTF-8 code page). An ANSI code page reads every byte.
    if (orvane::text::system_text_encoding() == "UTF-8") {
        // 0xe9 opens a three-byte UTF-8 sequence, but a "." follows it. "icon: caf" takes nine
        // columns, so the bad byte is at column 10.
        const std::string undecodable = write("title: ok\nicon: caf\xe9.png\n");
        const std::string message = read_error(undecodable);
        EXPECT_TRUE(message.starts_with("read: Cannot decode the layout file " + undecodable)) << message;
        EXPECT_NE(message.find("invalid UTF-8 byte #xe9 at line 2, column 10"), std::string::npos) << message;
    }
    // A byte order mark says UTF-8 everywhere.
    const std::string marked = write("\xEF\xBB\xBFtitle: ok\nicon: caf\xe9.png\n");
    // The bytes are the same apart from the mark, but this check stands outside the condition
    // because the mark settles the encoding on any system.
    EXPECT_NE(read_error(marked).find("as UTF-8: invalid UTF-8 byte #xe9 at line 2, column 10"), std::string::npos)
        << read_error(marked);

    EXPECT_EQ(read_error(dir_.string()), "read: Cannot read the layout file " + dir_.string() + ": Is a directory");
    EXPECT_EQ(read_error((dir_ / "missing.yaml").string()),
              "read: Cannot read the layout file " + (dir_ / "missing.yaml").string() +
                  ": No such file or directory");

    // A NUL byte is valid UTF-8, so decoding succeeds and the parser is what rejects it, hence
    // "syntax:" and not "read:". The length 11 keeps the text from ending at the NUL, which is the
    // 9th character.
    EXPECT_TRUE(read_error(write(std::string("title: a\0b\n", 11))).starts_with("syntax: line 1, column 9: "));
}

// A layout whose path holds characters beyond any ANSI code page: read by
// its UTF-8 name (on Windows through the UTF-16 path).
TEST_F(LayoutFile, PathWithCharactersOfAnyScriptIsRead) {
    const fs::path folder = dir_ / orvane::utils::path_from_utf8("Ünïcödé ☕ 🚀 ταχύ");
    fs::create_directory(folder);
    // With the byte order mark, the text is UTF-8 whatever the system's encoding.
    std::ofstream(folder / "ui-layout.yaml", std::ios::binary) << "\xEF\xBB\xBFtitle: ☕\n";
    // string() would convert the path to the narrow code page on Windows, which cannot hold all of
    // these characters.
    const LayoutValue doc = read_layout_file(orvane::utils::utf8_of(folder / "ui-layout.yaml"));
    EXPECT_EQ(*doc.get("title"), S("☕"));
}

#ifndef _WIN32
// read_error of `path` in a child process that runs as nobody when this one
// runs as root, whom file permissions do not stop.
std::string read_error_unprivileged(const std::string& path) {
    // Carries the answer from the child to the parent: out[1] is the write end, out[0] the read
    // end.
    int out[2];
    if (::pipe(out) != 0) {
        return "(no pipe)";
    }
    // Giving up root cannot be undone once the real, effective and saved ids are all changed, so
    // it happens in a child. If fork fails, the parent finds the pipe empty and reports the
    // failure further down.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        // A process that is not root is already held to file permissions, so its ids stay as they
        // are.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            // The order matters: once the user id is given up, the process may no longer change
            // its groups. Clearing the supplementary groups keeps root's memberships from granting
            // access. A failure becomes the answer, so the file is not read with the wrong rights.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                answer = "(cannot become nobody)";
            }
        }
        if (answer.empty()) {
            answer = LayoutFile::read_error(path);
        }
        // A short or failed write turns into exit code 1, which the parent checks. _exit ends the
        // child here, so it neither goes on with the remaining tests nor flushes buffered output
        // copied from the parent.
        const ssize_t written = ::write(out[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    // read returns 0 once no write end is open, which is why the parent closed its own copy first;
    // otherwise this loop would wait for ever. Reading before waitpid also keeps the child from
    // blocking on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // child < 0 is tested first because waitpid with -1 would wait for any child of this process.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "(the child failed)";
    }
    return answer;
}

TEST_F(LayoutFile, UnreadableFileIsAReadError) {
    // Only the file's own permissions may stop the reader, not its folder's.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string locked = write("title: x\n");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // A control: the unprivileged child can reach and read the file while its mode allows it. The
    // refusal below is then due to the file's mode, not to the folder or the change of user.
    EXPECT_EQ(read_error_unprivileged(locked), "(no error)");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(read_error_unprivileged(locked), "read: Cannot read the layout file " + locked + ": Permission denied");
}
#endif

}  // namespace
