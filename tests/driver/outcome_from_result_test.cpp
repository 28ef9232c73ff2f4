/*
 * Checks outcome_from_result on its own, with no server: how a decoded run answer becomes a
 * status, an output, a folder path and a duration. run_result gives a complete Result struct and
 * run_answer wraps it with an Output member; the failure cases then remove or replace members. One
 * test goes through the XML decoder instead, to cover an answer in the form Python sends. A needed
 * member that is absent, or a text member of another type, must raise MalformedAnswerException
 * with its path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/kestrun.h"
#include "orvane/xmlrpc_codec.h"

namespace orvane::kestrun {
namespace {

using nlohmann::json;
using xmlrpc::Base64;
using xmlrpc::DateTime;
using xmlrpc::Nil;
using xmlrpc::Struct;
using xmlrpc::Value;

const std::string ROCKET = "\xF0\x9F\x9A\x80";  // U+1F680
const std::string GRIN = "\xF0\x9F\x98\x80";    // U+1F600

std::string member_xml(const std::string& name, const std::string& value_xml) {
    return "<member><name>" + name + "</name><value>" + value_xml + "</value></member>";
}

// The value of an answer as Python's xmlrpc.server writes it.
Value decoded_value(const std::string& value_xml) {
    // The last value() throws when the answer holds a fault, so a wrong body ends the test instead
    // of passing on an empty value.
    return xmlrpc::decode_answer("<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n"
                                 "<value>" + value_xml +
                                 "</value>\n</param>\n</params>\n</methodResponse>\n")
        .value.value();
}

// RunDate has no counterpart in the outcome, so its presence shows that other members are
// tolerated.
Struct run_result() {
    return {{"Status", "Success"},
            {"LogFile", "/results/run 7/log.txt"},
            {"Duration", 42},
            {"RunDate", DateTime{2024, 1, 2, 3, 4, 5, 0}}};
}

// Passing std::nullopt leaves the Output member out altogether, which is not the same as an Output
// of nil.
Value run_answer(const Struct& result, std::optional<Value> output = Value("out")) {
    Struct top{{"Result", result}};
    if (output) {
        top.emplace("Output", *output);
    }
    return top;
}

TEST(OutcomeFromResult, BuildsTheFourFields) {
    const auto outcome = outcome_from_result(run_answer(run_result()));
    EXPECT_EQ(outcome.status, RunStatus::passed);
    EXPECT_EQ(outcome.output, "out");
    EXPECT_EQ(outcome.folder_path, "/results/run 7");
    EXPECT_EQ(outcome.duration, json(42));
}

TEST(OutcomeFromResult, FromAnAnswerAsPythonSendsIt) {
    const auto body = (
        "<struct>" +
        member_xml("Output", "<string>done " + GRIN + "</string>") +
        member_xml("Result", "<struct>" + member_xml("Status", "<string>Failure</string>") +
                                 member_xml("LogFile", "<string>/r/" + ROCKET + " run/log.txt</string>") +
                                 member_xml("Duration", "<double>3725.4</double>") +
                                 member_xml("RunDate", "<dateTime.iso8601>20240102T03:04:05"
                                                       "</dateTime.iso8601>") +
                                 "</struct>") +
        "</struct>");
    const auto outcome = outcome_from_result(decoded_value(body));
    EXPECT_EQ(outcome.status, RunStatus::failed);
    EXPECT_EQ(outcome.output, "done " + GRIN);
    EXPECT_EQ(outcome.folder_path, "/r/" + ROCKET + " run");
    // The duration arrives as a double and stays one, with no rounding to whole seconds.
    EXPECT_EQ(outcome.duration, json(3725.4));
}

// The two status words match by case and by every character, spaces included. The other texts
// here, even the empty one, give not_applicable and no exception.
TEST(OutcomeFromResult, MapsStatusExactly) {
    const std::vector<std::pair<std::string, RunStatus>> cases = {
        {"Success", RunStatus::passed},         {"Failure", RunStatus::failed},
        {"success", RunStatus::not_applicable}, {"FAILURE", RunStatus::not_applicable},
        {"Passed", RunStatus::not_applicable},  {"PASSED", RunStatus::not_applicable},
        {"", RunStatus::not_applicable},        {" Success", RunStatus::not_applicable},
        {"Success ", RunStatus::not_applicable},
    };
    for (const auto& [status, expected] : cases) {
        auto result = run_result();
        result["Status"] = status;
        EXPECT_EQ(outcome_from_result(run_answer(result)).status, expected) << status;
    }
}

// The members are read in the order Result, Status, Output, LogFile, Duration. Cases that lack two
// members prove it: without Status and Output the message names Status, and without Output and
// LogFile it names Output. Duration has a case for its absence alone, since it may come as a
// number or as text.
TEST(OutcomeFromResult, NamesTheFirstMissingOrMistypedMemberInReadingOrder) {
    struct Case {
        const char* name;
        Value answer;
        std::string message;
    };
    auto without = [](std::initializer_list<const char*> names) {
        auto result = run_result();
        for (const auto* n : names) {
            result.erase(n);
        }
        return result;
    };
    // Like without, this starts from a fresh complete result, so a case breaks just what it names.
    auto with = [](const char* name, Value v) {
        auto result = run_result();
        result[name] = std::move(v);
        return result;
    };
    const std::vector<Case> cases = {
        {"answer not a struct", Value("done"), "is string, not struct"},
        {"no Result", Struct{{"Output", "o"}}, "no member 'Result'"},
        {"Result not a struct", Struct{{"Result", 1}}, "member 'Result' is int, not struct"},
        {"no Status before no Output", run_answer(without({"Status"}), std::nullopt),
         "no member 'Result/Status'"},
        {"Status not text", run_answer(with("Status", true)),
         "member 'Result/Status' is boolean, not string"},
        {"Status as base64", run_answer(with("Status", Base64{"Success"})),
         "member 'Result/Status' is base64, not string"},
        {"no Output before no LogFile", run_answer(without({"LogFile"}), std::nullopt),
         "no member 'Output'"},
        {"Output not text", run_answer(run_result(), Value(Nil{})),
         "member 'Output' is nil, not string"},
        {"no LogFile before no Duration", run_answer(without({"LogFile", "Duration"})),
         "no member 'Result/LogFile'"},
        {"LogFile not text", run_answer(with("LogFile", 3)),
         "member 'Result/LogFile' is int, not string"},
        {"no Duration", run_answer(without({"Duration"})), "no member 'Result/Duration'"},
    };
    for (const auto& c : cases) {
        try {
            outcome_from_result(c.answer);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const MalformedAnswerException& e) {
            // Looks for a fragment, so the wording around it is free to change.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace orvane::kestrun
