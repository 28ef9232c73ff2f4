/*
 * Turns the text and states read from input fields into typed parameter values and checks the
 * result or the error message. A converter takes a ReadValue and returns a ParamValue, from which
 * the tests pull the expected type with std::get; that throws if the converter produced another
 * type. Rejected input is compared through one helper that hands back the message of the
 * ConversionError. File lists go the other way, from paths to text, and are then fed to the JSON
 * list converter to show that the two agree. The tests share no state, so their order does not
 * matter.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/converters.h"

namespace {

using nlohmann::json;
using orvane::ParamValue;
using orvane::ui::ConversionError;
using orvane::ui::convert_bool_text;
using orvane::ui::convert_checked;
using orvane::ui::convert_double;
using orvane::ui::convert_integer;
using orvane::ui::convert_json_list;
using orvane::ui::convert_text;
using orvane::ui::file_list_text;
using orvane::ui::possible_input_types;
using orvane::ui::ReadValue;

// Returns the message of the ConversionError, or "(accepted)" when the converter threw nothing.
// That word equals none of the expected messages, so input that is wrongly accepted fails the
// comparison and shows up in the output. An exception of another type is not caught here and fails
// the test.
std::string failure(ParamValue (*convert)(const ReadValue&), const ReadValue& value) {
    try {
        convert(value);
    } catch (const ConversionError& e) {
        return e.what();
    }
    return "(accepted)";
}

// A leading zero does not switch to octal, so "007" is 7, and a single underscore between digits
// is dropped, so "1_5" is 15. The last two cases are the exact ends of the range. The lower one
// cannot be read as a positive number and then negated, because 9223372036854775808 does not fit
// in std::int64_t.
TEST(IntegerConverter, AcceptsDecimalWithSignSpacesAndUnderscores) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"42", 42}, {" 42 ", 42}, {"\t42\r\n", 42}, {"007", 7}, {"1_5", 15}, {"0_7", 7}, {"+12", 12},
        {"-0", 0}, {"-15", -15}, {"\xc2\xa0" "5\xe3\x80\x80", 5},  // no-break and ideographic spaces
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(std::get<std::int64_t>(convert_integer(text)), expected);
    }
}

// An underscore needs a digit on both sides, a sign must touch the digits, and base prefixes are
// refused. Digits outside ASCII and control characters fail too. The message quotes the input as
// it was given, untrimmed, so "   " appears with its three blanks.
TEST(IntegerConverter, RejectsEverythingElse) {
    for (const std::string text : {"", "   ", "abc", "4.0", "0x10", "0b1", "1e3", "1__5", "_1", "1_", "+ 5", "--5",
                                   "5 5", "+", "٣", "5\x01"}) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(failure(convert_integer, text), "invalid literal for int: '" + text + "'");
    }
    // These are well formed but too large, starting one past either end of the range, and get a
    // message of their own so that a range error is not mistaken for a typing error.
    for (const std::string text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failure(convert_integer, text), "integer out of the 64-bit range: '" + text + "'");
    }
}

// Results are compared exactly, so a conversion that is off in the last bit fails. Underscores are
// dropped in the exponent too: "1e1_0" is 1e10. A value too large for a double becomes infinity
// here, while the JSON list converter rejects the same "1e400".
TEST(DoubleConverter, AcceptsDecimalsAndSpecialWords) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, double>> cases = {
        {"1.5", 1.5}, {" -2.5 ", -2.5}, {"1e3", 1000.0}, {"1E+3", 1000.0}, {"2.5e-1", 0.25}, {".5", 0.5},
        {"5.", 5.0}, {"-.5", -0.5}, {"+5", 5.0}, {"007.5", 7.5}, {"1_000.5", 1000.5}, {"1.0_5", 1.05},
        {"1e1_0", 1e10}, {"inf", inf}, {"-Infinity", -inf}, {"+iNF", inf}, {"1e400", inf},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(std::get<double>(convert_double(text)), expected);
    }
    // NaN is unequal to itself, so these cases cannot sit in the table above, which compares with
    // EXPECT_EQ.
    for (const std::string text : {"nan", "NaN", " -nAn "}) {
        EXPECT_TRUE(std::isnan(std::get<double>(convert_double(text)))) << text;
    }
}

// An underscore beside the point fails, although "1.0_5" passes, because it lacks a digit on one
// side. std::strtod would accept "0x10" and "nan(1)", so handing the text straight to it would
// break this test.
TEST(DoubleConverter, RejectsEverythingElse) {
    for (const std::string text : {"", " ", "abc", ".", "e5", "1e", "1e+", "1_.5", "1._5", "1__0", "_1", "1_",
                                   "0x10", "1,5", "infinit", "nan(1)", "1.5.5", "- 1", ".e1", "1e5.5"}) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(failure(convert_double, text), "could not convert string to double: '" + text + "'");
    }
}

// A bool made from text depends on whether the text is empty, not on what it says: "False", "0"
// and three blanks are all true. Plain text is passed on without trimming.
TEST(OtherConverters, BoolTextTextAndCheckedState) {
    const std::vector<std::pair<std::string, bool>> bool_cases = {
        {"", false}, {"false", true}, {"False", true}, {"0", true}, {"   ", true}, {"x", true}};
    for (const auto& [text, expected] : bool_cases) {
        EXPECT_EQ(std::get<bool>(convert_bool_text(text)), expected) << "'" << text << "'";
    }
    EXPECT_EQ(std::get<std::string>(convert_text(std::string("  a\tb  "))), "  a\tb  ");
    EXPECT_EQ(std::get<std::string>(convert_text(std::string())), "");
    EXPECT_TRUE(std::get<bool>(convert_checked(true)));
    EXPECT_FALSE(std::get<bool>(convert_checked(false)));

    // A reader paired with the wrong converter is a clear failure, not a crash.
    EXPECT_THROW(convert_checked(std::string("true")), ConversionError);
    EXPECT_THROW(convert_integer(true), ConversionError);
    EXPECT_THROW(convert_json_list(false), ConversionError);
}

// The text is put between brackets and parsed once, so empty or blank text gives an empty array
// and "[1], [2]" gives an array of two arrays, not a flattened one.
TEST(JsonListConverter, ParsesTheBracketedTextAsOneArray) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"", json::array()},
        {"  \t", json::array()},
        {"\"a\", \"b\"", json{"a", "b"}},
        {"1, 2.5, true, null, {\"k\": [1]}, [\"x\"]", json::parse(R"([1, 2.5, true, null, {"k": [1]}, ["x"]])")},
        {"[1], [2]", json::parse("[[1], [2]]")},
        {"\"caf\\u00e9\"", json{"caf\xc3\xa9"}},
        {"{}, [], [[[]]]", json::parse("[{}, [], [[[]]]]")},
        {"{\"a\": {\"b\": [{}, -1, 1.5]}, \"c\": \"\"}", json::parse(R"([{"a": {"b": [{}, -1, 1.5]}, "c": ""}])")},
        // A repeated key: the later value wins, as json::parse has it.
        {"{\"k\": 1, \"k\": [2]}", json::parse(R"([{"k": [2]}])")},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(std::get<json>(convert_json_list(text)), expected);
    }
}

// Some of these would look valid if the brackets were not checked to the end: "1] [2" becomes "[1]
// [2]", a whole array with something left over.
TEST(JsonListConverter, RejectsAnythingButExactlyOneValidArray) {
    for (const std::string text : {"/tmp/a.txt", "\"a\",", ",", "1] [2", "]", "1]", "[1", "\"a\" \"b\"", "NaN",
                                   "'a'", "1 2", "// c", "\"\x01\"", "1e400"}) {
        SCOPED_TRACE(text);
        const std::string message = failure(convert_json_list, text);
        EXPECT_TRUE(message.starts_with("invalid JSON list '" + text + "': ")) << message;
        // nlohmann::json starts its messages with an identifier in brackets, which has to be cut
        // off before the text reaches the user.
        EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    }
    // With the brackets added, the text reads ["a",] and the parser meets the closing bracket
    // where it wants a value. The message therefore names a bracket that the user did not type.
    EXPECT_EQ(failure(convert_json_list, std::string("\"a\",")),
              "invalid JSON list '\"a\",': syntax error while parsing value - unexpected ']'; "
              "expected '[', '{', or a literal");
}

// nlohmann::json stores an integer that fits neither 64-bit type as a double, which loses digits
// without an error. The converter has to notice this and refuse, while 1e30 is a float by its form
// and is accepted.
TEST(JsonListConverter, IntegersKeepTheirExactValueOrFailNamingThem) {
    const json list = std::get<json>(convert_json_list(std::string("18446744073709551615, -9223372036854775808, 1e30")));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(list[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(list[2].is_number_float());

    // The last case hides the integer inside an object and an array, so the check must go down
    // through nested values and name the number itself, not the whole text.
    const struct {
        std::string text;
        std::string integer;
    } cases[] = {
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"18446744073709551616", "18446744073709551616"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"1.5, {\"k\": [\"a\", -123456789012345678901234567890]}", "-123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure(convert_json_list, c.text),
                  "invalid JSON list '" + c.text + "': the integer " + c.integer + " does not fit in 64 bits");
    }
}

// The order of iteration is part of the expectation, so the names must come out alphabetically.
// "float" and "double" both give a double, and "str" and "string" both give unchanged text.
TEST(InputTypes, NamesMatchExactlyAndPickTheirConverters) {
    const auto& types = possible_input_types();
    std::vector<std::string> names;
    for (const auto& [name, converter] : types) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"bool", "double", "float", "int", "str", "string"}));
    EXPECT_EQ(std::get<std::int64_t>(types.at("int")(std::string(" 007 "))), 7);
    EXPECT_EQ(std::get<double>(types.at("double")(std::string("1e3"))), 1000.0);
    EXPECT_EQ(std::get<double>(types.at("float")(std::string(".5"))), 0.5);
    EXPECT_TRUE(std::get<bool>(types.at("bool")(std::string("False"))));
    EXPECT_EQ(std::get<std::string>(types.at("str")(std::string(" 5 "))), " 5 ");
    EXPECT_EQ(std::get<std::string>(types.at("string")(std::string("x"))), "x");
}

TEST(FileListText, EscapesLikeAsciiJsonAndConvertsBack) {
    struct Case {
        std::vector<std::string> paths;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"/a/b.txt"}, R"("/a/b.txt")"},
        {{"/a 1.txt", "/b/c.txt"}, R"("/a 1.txt", "/b/c.txt")"},
        {{R"(C:\dir\"q".txt)"}, R"("C:\\dir\\\"q\".txt")"},
        {{"/tmp/caf\xc3\xa9", "/\xe6\x97\xa5\xe6\x9c\xac"}, R"("/tmp/caf\u00e9", "/\u65e5\u672c")"},
        {{"/tmp/\xf0\x9f\x98\x80.png"}, R"("/tmp/\ud83d\ude00.png")"},
        {{"a\nb\tc\x01\x7f\b\f\r"}, R"("a\nb\tc\u0001\u007f\b\f\r")"},
        // Brackets that belong to paths sit inside the quotes and stay.
        {{"[x]", "/tmp/[y]"}, R"("[x]", "/tmp/[y]")"},
        {{"]"}, R"("]")"},
        {{""}, R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = file_list_text(c.paths);
        EXPECT_EQ(text, c.text);
        // The text carries no outer brackets because convert_json_list adds them. An empty list
        // thus becomes "" and reads back as an empty array.
        EXPECT_EQ(std::get<json>(convert_json_list(text)), json(c.paths));
    }
    // What is not UTF-8 comes back as U+FFFD, one for each faulty sequence:
    // cut short, overlong, an encoded surrogate.
    EXPECT_EQ(file_list_text({"a\xff"}), R"("a\ufffd")");
    // A cut or invalid sequence counts as one, however many bytes it has: E6 97 gives a single
    // U+FFFD, not two. Such paths cannot be read back to their original bytes, so they stay out of
    // the table above.
    EXPECT_EQ(file_list_text({"\xe6\x97", "\xc0\xaf/\xed\xa0\x80"}), R"("\ufffd", "\ufffd/\ufffd")");
}

}  // namespace
