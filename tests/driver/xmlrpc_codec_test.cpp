#include "xmlrpc_codec.h"

#include <gtest/gtest.h>

#include <xmlrpc-c/xml.hpp>

#include <map>
#include <string>
#include <vector>

#include "orvane/kestrun.h"

namespace orvane::kestrun::detail {
namespace {

using xmlrpc_c::value;
using Members = std::map<std::string, value>;

value run_answer(const Members& result,
                 std::optional<value> output = xmlrpc_c::value_string("out")) {
    Members top{{"Result", xmlrpc_c::value_struct(result)}};
    if (output) {
        top.emplace("Output", *output);
    }
    return xmlrpc_c::value_struct(top);
}

// xmlrpc_c values cannot be assigned to, so a member is replaced.
void put(Members& members, const std::string& name, const value& v) {
    members.erase(name);
    members.emplace(name, v);
}

Members good_result() {
    return {{"Status", xmlrpc_c::value_string("Success")},
            {"LogFile", xmlrpc_c::value_string("/results/run 7/log.txt")},
            {"Duration", xmlrpc_c::value_int(42)},
            {"RunDate", xmlrpc_c::value_datetime(std::string("20240102T03:04:05"))}};
}

TEST(PythonRepr, QuotesAndEscapesAsPython) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"both\"", "'it\\'s \"both\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {std::string("nul\0bel\x07", 8), "'nul\\x00bel\\x07'"},
        {"del\x7f", "'del\\x7f'"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},
        {"nbsp\xc2\xa0", "'nbsp\\xa0'"},              // U+00A0, a space separator
        {"c1\xc2\x85", "'c1\\x85'"},                  // U+0085, a control
        {"zw\xe2\x80\x8b", "'zw\\u200b'"},            // U+200B, a format character
        {"ls\xe2\x80\xa8", "'ls\\u2028'"},            // U+2028, line separator
        {"pua\xf3\xb0\x80\x80", "'pua\\U000f0000'"},  // U+F0000, private use
        {"bad\xff\xc3", "'bad\\xff\\xc3'"},           // not UTF-8
        {"overlong\xc0\xaf", "'overlong\\xc0\\xaf'"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(python_repr(text), expected) << text;
    }
}

TEST(FaultText, CodeAndQuotedString) {
    EXPECT_EQ(fault_text(4, "abc"), "<Fault 4: 'abc'>");
    EXPECT_EQ(fault_text(-32601, "can't find \"x\""), "<Fault -32601: 'can\\'t find \"x\"'>");
    EXPECT_EQ(fault_text(1, "<class 'Exception'>:no suite"),
              "<Fault 1: \"<class 'Exception'>:no suite\">");
    EXPECT_EQ(FaultException(4, "abc").what(), std::string("<Fault 4: 'abc'>"));
}

TEST(DecodeAnswer, TellsValueFromFaultAndRejectsOtherText) {
    std::string xml;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::value_int(0)), &xml);
    auto answer = decode_answer(xml);
    ASSERT_TRUE(answer.value);
    EXPECT_FALSE(answer.fault);

    xmlrpc_c::xml::generateResponse(
        xmlrpc_c::rpcOutcome(xmlrpc_c::fault("no such suite", xmlrpc_c::fault::code_t(4))), &xml);
    answer = decode_answer(xml);
    ASSERT_TRUE(answer.fault);
    EXPECT_EQ(answer.fault->code, 4);
    EXPECT_EQ(answer.fault->string, "no such suite");

    for (const std::string bad :
         {"", "<html>500</html>", "<?xml version='1.0'?><methodResponse/>"}) {
        EXPECT_THROW(decode_answer(bad), MalformedAnswerException) << bad;
    }
}

TEST(DecodeAnswer, AcceptsAnswersBeyondTheLibraryDefaultLimit) {
    std::string xml;
    xmlrpc_c::xml::generateResponse(
        xmlrpc_c::rpcOutcome(xmlrpc_c::value_string(std::string(3 << 20, 'x'))), &xml);
    const auto answer = decode_answer(xml);
    ASSERT_TRUE(answer.value);
    EXPECT_EQ(xmlrpc_c::value_string(*answer.value).cvalue().size(), std::size_t{3} << 20);
}

TEST(OutcomeFromResult, BuildsTheFourFields) {
    const auto outcome = outcome_from_result(run_answer(good_result()));
    EXPECT_EQ(outcome.status, "PASSED");
    EXPECT_EQ(outcome.output, "out");
    EXPECT_EQ(outcome.folder_path, "/results/run 7");
    EXPECT_EQ(outcome.duration, nlohmann::json(42));
}

TEST(OutcomeFromResult, MapsStatusExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Success", "PASSED"}, {"Failure", "FAILED"}, {"success", "N/A"},  {"FAILURE", "N/A"},
        {"Passed", "N/A"},     {"", "N/A"},           {" Success", "N/A"},
    };
    for (const auto& [status, expected] : cases) {
        auto result = good_result();
        put(result, "Status", xmlrpc_c::value_string(status));
        EXPECT_EQ(outcome_from_result(run_answer(result)).status, expected) << status;
    }
}

TEST(OutcomeFromResult, NamesTheFirstMissingOrMistypedMemberInReadingOrder) {
    struct Case {
        const char* name;
        value answer;
        std::string message;
    };
    auto without = [](std::initializer_list<const char*> names) {
        auto result = good_result();
        for (const auto* n : names) {
            result.erase(n);
        }
        return result;
    };
    auto with = [](const char* name, value v) {
        auto result = good_result();
        put(result, name, v);
        return result;
    };
    const std::vector<Case> cases = {
        {"answer not a struct", xmlrpc_c::value_string("done"), "is string, not struct"},
        {"no Result", xmlrpc_c::value_struct(Members{{"Output", xmlrpc_c::value_string("o")}}),
         "no member 'Result'"},
        {"Result not a struct", xmlrpc_c::value_struct(Members{{"Result", xmlrpc_c::value_int(1)}}),
         "member 'Result' is int, not struct"},
        {"no Status before no Output", run_answer(without({"Status"}), std::nullopt),
         "no member 'Result/Status'"},
        {"Status not text", run_answer(with("Status", xmlrpc_c::value_boolean(true))),
         "member 'Result/Status' is boolean, not string"},
        {"no Output before no LogFile", run_answer(without({"LogFile"}), std::nullopt),
         "no member 'Output'"},
        {"Output not text", run_answer(good_result(), xmlrpc_c::value_nil()),
         "member 'Output' is nil, not string"},
        {"no LogFile before no Duration", run_answer(without({"LogFile", "Duration"})),
         "no member 'Result/LogFile'"},
        {"LogFile not text", run_answer(with("LogFile", xmlrpc_c::value_int(3))),
         "member 'Result/LogFile' is int, not string"},
        {"no Duration", run_answer(without({"Duration"})), "no member 'Result/Duration'"},
    };
    for (const auto& c : cases) {
        try {
            outcome_from_result(c.answer);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const MalformedAnswerException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(ToJson, KeepsTheXmlRpcType) {
    xmlrpc_datetime dt{2024, 1, 2, 3, 4, 5, 0};
    xmlrpc_datetime dt_micro{2024, 1, 2, 3, 4, 5, 250};
    const std::vector<std::pair<value, nlohmann::json>> cases = {
        {xmlrpc_c::value_int(12), 12},
        {xmlrpc_c::value_i8(5'000'000'000LL), 5'000'000'000LL},
        {xmlrpc_c::value_double(1.5), 1.5},
        {xmlrpc_c::value_double(2.0), 2.0},
        {xmlrpc_c::value_string("12"), "12"},
        {xmlrpc_c::value_string("00:01:02"), "00:01:02"},
        {xmlrpc_c::value_boolean(false), false},
        {xmlrpc_c::value_nil(), nullptr},
        {xmlrpc_c::value_datetime(dt), "2024-01-02T03:04:05"},
        {xmlrpc_c::value_datetime(dt_micro), "2024-01-02T03:04:05.000250"},
        {xmlrpc_c::value_bytestring({'a', 'b', 'c', 'd'}), "YWJjZA=="},
        {xmlrpc_c::value_array({xmlrpc_c::value_int(1), xmlrpc_c::value_string("s")}),
         nlohmann::json::array({1, "s"})},
        {xmlrpc_c::value_struct(Members{{"s", xmlrpc_c::value_int(3)}}), nlohmann::json{{"s", 3}}},
    };
    for (const auto& [input, expected] : cases) {
        const auto json = to_json(input);
        EXPECT_EQ(json, expected) << type_name(input);
        // 2.0 must not turn into the integer 2, nor "12" into 12.
        EXPECT_EQ(json.type(), expected.type()) << type_name(input) << " " << json.dump();
    }
}

TEST(EncodeCall, OneStringArgumentThatRoundTrips) {
    const std::string argument = "Connect \"SUT <1> & 'two'\"";
    const auto xml = encode_call("execute", argument);
    std::string method;
    xmlrpc_c::paramList params;
    xmlrpc_c::xml::parseCall(xml, &method, &params);
    EXPECT_EQ(method, "execute");
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params.getString(0), argument);

    EXPECT_THROW(encode_call("startsession", "bad\xff"), KestrunException);
}

}  // namespace
}  // namespace orvane::kestrun::detail
