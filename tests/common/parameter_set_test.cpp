#include "orvane/parameter_set.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/json_text.h"

namespace orvane {
namespace {

using nlohmann::json;

ParameterSet sample() {
    ParameterSet params;
    params.set("text", std::string("abc"));
    params.set("count", std::int64_t{8080});
    params.set("ratio", 0.5);
    params.set("flag", true);
    params.set("files", json::array({"a.txt", "b.txt"}));
    return params;
}

struct GetterCase {
    std::string name;
    std::function<std::string(const ParameterSet&)> get;
    std::string value;    // the result, when it succeeds
    std::string failure;  // "kind: message", when it fails
};

class Getters : public testing::TestWithParam<GetterCase> {};

TEST_P(Getters, ReturnTheValueOrThrowTheErrorKindWithItsMessage) {
    const auto& c = GetParam();
    try {
        EXPECT_EQ(c.get(sample()), c.value);
        EXPECT_EQ(c.failure, "");
    } catch (const MissingParameterError& e) {
        EXPECT_EQ("missing: " + std::string(e.what()), c.failure);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ("invalid: " + std::string(e.what()), c.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Getters,
    testing::Values(
        GetterCase{"Text", [](const ParameterSet& p) { return p.get_text("text"); }, "abc", ""},
        GetterCase{"TextOfAnInteger", [](const ParameterSet& p) { return p.get_text("count"); }, "",
                   "invalid: Parameter 'count' must be a text (str), not int"},
        GetterCase{"TextMissing", [](const ParameterSet& p) { return p.get_text("none"); }, "", "missing: 'none'"},
        GetterCase{"TextFormOfAnInteger", [](const ParameterSet& p) { return p.get_text_form("count"); }, "8080", ""},
        GetterCase{"TextFormOfADouble", [](const ParameterSet& p) { return p.get_text_form("ratio"); }, "0.5", ""},
        GetterCase{"TextFormOfAList", [](const ParameterSet& p) { return p.get_text_form("files"); },
                   "[\"a.txt\",\"b.txt\"]", ""},
        GetterCase{"TextFormMissing", [](const ParameterSet& p) { return p.get_text_form("none"); }, "",
                   "missing: 'none'"},
        GetterCase{"Bool", [](const ParameterSet& p) { return std::string(p.get_bool("flag") ? "yes" : "no"); },
                   "yes", ""},
        GetterCase{"BoolOfAText", [](const ParameterSet& p) { return std::string(p.get_bool("text") ? "yes" : "no"); },
                   "", "invalid: Parameter 'text' must be a boolean, not str"},
        GetterCase{"BoolMissing", [](const ParameterSet& p) { return std::string(p.get_bool("none") ? "yes" : "no"); },
                   "", "missing: 'none'"}),
    [](const auto& info) { return info.param.name; });

// A list nested far deeper than any parser lets through.
json deep_list(int levels) {
    json value = json::array();
    for (int i = 1; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(ToText, WritesADeeplyNestedListWithoutRecursingBeyondTheBound) {
    const std::string text = to_text(deep_list(100000));
    const std::string bound(MAX_JSON_DEPTH, '[');
    EXPECT_EQ(text, bound + "[...]" + std::string(MAX_JSON_DEPTH, ']'));
    EXPECT_EQ(to_text(deep_list(3)), "[[[]]]");
}

TEST(ParseJson, AcceptsNestingUpToTheBoundAndRefusesDeeper) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
    EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), JsonDepthError);
    EXPECT_THROW(parse_json("{\"a\": " + nested(200000) + "}"), JsonDepthError);
    EXPECT_THROW(parse_json("{\"a\": "), json::parse_error);
    EXPECT_EQ(parse_json("{\"a\": [1, {\"b\": null}]}"), json::parse("{\"a\": [1, {\"b\": null}]}"));
}

TEST(ParseJson, CountsOnlyTheBracketsOutsideStrings) {
    const std::string open(MAX_JSON_DEPTH + 1, '[');
    const std::string close(MAX_JSON_DEPTH + 1, ']');
    // Brackets in a string are text, also after an escaped quote or backslash.
    for (const std::string& inside : {open, "\\\"" + open, "\\\\" + close + open}) {
        SCOPED_TRACE(inside);
        const std::string text = "{\"a\": \"" + inside + "\", \"b\": [[1]]}";
        EXPECT_EQ(parse_json(text), json::parse(text));
    }
    // A string that ends before the brackets leaves them counted.
    EXPECT_THROW(parse_json("[\"\\\\\", " + open.substr(1) + close.substr(1) + "]"), JsonDepthError);
    // A syntax error before the depth is reached stays a syntax error.
    EXPECT_THROW(parse_json("{\"a\" 1, \"b\": " + open + close + "}"), json::parse_error);
}

TEST(JsonExcerpt, CutsLongValuesAtACharacterBoundary) {
    EXPECT_EQ(json_excerpt(json{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(json_excerpt(json::array({"\u00e9\u00e9\u00e9"}), 4), "[\"\u00e9...");
    const std::string cut = json_excerpt(json(std::vector<int>(10000, 7)), 50);
    EXPECT_EQ(cut, "[" + std::string("7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7").substr(0, 49) + "...");
    EXPECT_EQ(json_excerpt(deep_list(100000), 20), std::string(20, '[') + "...");
}

}  // namespace
}  // namespace orvane
