// The notification handler, called as its thread calls it, against the
// Kestrun and REST peers of the driver and service clients, and against
// stand-ins for them.
#include "orvane/notification_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent_test_support.h"
#include "net_util.h"
#include "orvane/errors.h"
#include "orvane/json_text.h"
#include "orvane/pt_api.h"
#include "orvane/wss_interface.h"
#include "temp_dir.h"

namespace orvane::wss_interface {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::closed_port;
using test::without;
namespace fs = std::filesystem;

// A results folder whose only file is a link that leads nowhere.
class UnreadableFolder {
public:
    UnreadableFolder() { fs::create_symlink(dir_.path() / "missing", dir_.path() / "broken.txt"); }
    std::string log_file() const { return (dir_.path() / "log.txt").string(); }

private:
    test::TempDir dir_{"orvane-unreadable"};
};

enum class Ending { returns, fails, exits };

struct HandlerCase {
    std::string name;
    std::function<void(json&)> edit = {};            // applied to test::notification()
    std::string raw = {};                            // sent instead of the notification
    std::vector<std::string> kestrun_args = {};      // {"closed"}: nothing listens
    std::vector<std::string> rest_args = {};         // {"closed"}: nothing listens
    std::function<void(ParameterSet&)> params = {};  // edits the parameters
    std::vector<std::string> lines = {};  // wss_interface lines; a "*" at the end matches any rest
    Ending ending = Ending::returns;
    std::string failure = {};             // qualified type name of a failure that leaves the handler
    std::optional<std::pair<int, std::string>> upload = {};  // exit-code and output
    std::vector<std::string> kestrun_calls = {};
    std::int64_t instance_id = 42;
};

std::vector<std::string> call_names(test::JsonPeer& kestrun) {
    std::vector<std::string> calls;
    while (auto call = kestrun.next(300ms)) {
        calls.push_back((*call)["call"].get<std::string>());
    }
    return calls;
}

::testing::AssertionResult lines_match(const std::vector<std::string>& actual,
                                       const std::vector<std::string>& expected) {
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const auto& want = expected[i];
        same = !want.empty() && want.back() == '*'
                   ? actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0
                   : actual[i] == want;
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "lines were:";
    for (const auto& line : actual) {
        failure << "\n  " << line;
    }
    return failure;
}

class Handler : public testing::TestWithParam<HandlerCase> {};

TEST_P(Handler, LogsAndReportsAsItsStageSays) {
    const auto& c = GetParam();
    const bool kestrun_listens = c.kestrun_args != std::vector<std::string>{"closed"};
    const bool rest_listens = c.rest_args != std::vector<std::string>{"closed"};
    std::optional<test::JsonPeer> kestrun;
    std::optional<test::JsonPeer> rest;
    if (kestrun_listens) {
        kestrun.emplace("kestrun_peer.py", c.kestrun_args);
    }
    if (rest_listens) {
        rest.emplace("rest_peer.py", c.rest_args);
    }
    const int rest_port = rest ? rest->port() : closed_port();
    auto params = test::agent_params(0, "http://127.0.0.1:" + std::to_string(rest_port) + "/api/v2/",
                                     kestrun ? kestrun->port() : closed_port());
    if (c.params) {
        c.params(params);
    }
    NotificationHandler handler(params, default_services(params, {}));

    std::string message = c.raw;
    if (message.empty()) {
        auto form = test::notification();
        if (c.edit) {
            c.edit(form);
        }
        message = form.dump();
    }
    test::LogCapture logs({"wss_interface"});
    Ending ending = Ending::returns;
    std::string failure;
    try {
        handler.handle(message);
    } catch (const ApiUnreachableException&) {
        ending = Ending::exits;
    } catch (const std::exception& e) {
        ending = Ending::fails;
        failure = qualified_type_name(e);
    }

    EXPECT_EQ(ending, c.ending);
    EXPECT_EQ(failure, c.failure);
    EXPECT_TRUE(lines_match(logs.entries(), c.lines));
    if (kestrun) {
        EXPECT_EQ(call_names(*kestrun), c.kestrun_calls);
    }
    if (rest) {
        const auto request = rest->next(300ms);
        ASSERT_EQ(request.has_value(), c.upload.has_value());
        if (request) {
            const auto& attributes = (*request)["body"]["data"]["attributes"];
            EXPECT_EQ(attributes["instance-id"], c.instance_id);
            EXPECT_EQ(attributes["exit-code"], c.upload->first);
            EXPECT_EQ(attributes["automated-execution-output"], c.upload->second);
        }
    }
}

const std::string FIELDS_PRESENT = "INFO | All relevant fields present!";
const std::string KESTRUN_ERROR = "ERROR | An error occurred while running the Kestrun commands";
const std::string KESTRUN_EXCEPTION = "ERROR | An exception occurred while running the Kestrun commands";
const std::string SENDING = "DEBUG | Sending results to Practitest for test 1042";
const std::string UPLOADED = "INFO | Results have been uploaded for test 1042";
const std::string REFUSED =
    "Connection refused by Kestrun (check if Kestrun has started and is on the port specified)";
const std::string BAD_SUITE = "Could not start Kestrun session with suite (check suite path)";
const std::vector<std::string> WHOLE_RUN = {"startsession", "connect", "run", "endsession"};

std::vector<std::string> not_run(const std::string& reason) {
    return {FIELDS_PRESENT, KESTRUN_ERROR, "ERROR | " + reason, SENDING, UPLOADED};
}

std::vector<std::string> invalid(const std::string& failure) {
    return {"INFO | Invalid request", "INFO | " + failure};
}

std::vector<std::string> cannot_reach_api() {
    return {FIELDS_PRESENT, SENDING, "ERROR | Could not connect to PractiTest server via API.",
            "ERROR | Please check the API URL - *"};
}

INSTANTIATE_TEST_SUITE_P(
    Decode, Handler,
    testing::Values(HandlerCase{.name = "NotJson",
                                .raw = "{\"kind\": ",
                                .lines = {"ERROR | Could not decode incoming message",
                                          "ERROR | [json.exception.parse_error.101] parse error at line 1, column 10*"}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SourceAndKind, Handler,
    testing::Values(
        HandlerCase{.name = "NoEntityUrl",
                    .edit = [](json& n) { n.erase("entity_url"); },
                    .lines = {"ERROR | wss_interface.WSSReqNotValidException: Could not find key 'entity_url'"}},
        HandlerCase{.name = "NoKind",
                    .edit = [](json& n) { n.erase("kind"); },
                    .lines = {"ERROR | wss_interface.WSSReqNotValidException: Could not find key 'kind'"}},
        HandlerCase{.name = "UrlOfAnotherHost",
                    .edit = [](json& n) { n["entity_url"] = "https://stage.practitest.com/p/7"; },
                    .lines = {"ERROR | wss_interface.WSSReqNotValidException: URL is not from Practitest"}},
        HandlerCase{.name = "OtherKind",
                    .edit = [](json& n) { n["kind"] = "test_ended_notification"; },
                    .lines = {"ERROR | wss_interface.WSSReqNotValidException: Request is not of a test starting"}},
        HandlerCase{.name = "BothWrongIsReportedForItsSource",
                    .edit =
                        [](json& n) {
                            n["kind"] = "other";
                            n["entity_url"] = "https://example.org/";
                        },
                    .lines = {"ERROR | wss_interface.WSSReqNotValidException: URL is not from Practitest"}},
        HandlerCase{.name = "NotAnObject",
                    .raw = "[\"kind\"]",
                    .ending = Ending::fails,
                    .failure = "std::invalid_argument"},
        HandlerCase{.name = "UrlNotAText",
                    .edit = [](json& n) { n["entity_url"] = 5; },
                    .ending = Ending::fails,
                    .failure = "std::invalid_argument"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    ReadAndFilter, Handler,
    testing::Values(
        HandlerCase{.name = "OtherTestType",
                    .edit = [](json& n) { n["automation"]["type"] = "Orvane"; },
                    .lines = {"INFO | Got test which is not an Orvane test"}},
        HandlerCase{.name = "NoTestType",
                    .edit = [](json& n) { n["automation"].erase("type"); },
                    .lines = {"INFO | Got test which is not an Orvane test"}},
        HandlerCase{.name = "OtherMachine",
                    .edit = [](json& n) { n["automation"]["machine-name"] = "TEST-PC"; },
                    .lines = {"INFO | Got test which is for a different machine"}},
        HandlerCase{.name = "NoMachineNameAndNoMachineParameter",
                    .edit = [](json& n) { n["automation"].erase("machine-name"); },
                    .params = without("machine"),
                    .lines = {"INFO | Got test which is for a different machine"}},
        HandlerCase{.name = "NoMachineParameter",
                    .params = without("machine"),
                    .lines = invalid("orvane.MissingParameterError: 'machine'")},
        HandlerCase{.name = "NoEntityObject",
                    .edit = [](json& n) { n.erase("entity_object"); },
                    .lines = invalid("wss_interface.WSSReqNotValidException: Could not find key 'entity_object'")},
        HandlerCase{.name = "FractionalIdTextEvenForAnotherTestType",
                    .edit =
                        [](json& n) {
                            n["entity_object"]["id"] = "1.5";
                            n["automation"]["type"] = "selenium";
                        },
                    .lines = invalid("std::invalid_argument: Instance ID is not a whole number: \"1.5\"")},
        HandlerCase{.name = "AttributesNotAnObject",
                    .edit = [](json& n) { n["entity_object"]["attributes"] = json::array(); },
                    .lines = invalid("std::invalid_argument: Expected a mapping to read 'test-id' from, got array")},
        HandlerCase{.name = "NoTestId",
                    .edit = [](json& n) { n["entity_object"]["attributes"].erase("test-id"); },
                    .lines = invalid("wss_interface.WSSReqNotValidException: Could not find key 'test-id'")},
        HandlerCase{.name = "AutomationNull",
                    .edit = [](json& n) { n["automation"] = nullptr; },
                    .lines = invalid("std::invalid_argument: Automation fields are not a mapping: null")}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    RunTheScript, Handler,
    testing::Values(
        HandlerCase{.name = "Passes",
                    .lines = {FIELDS_PRESENT, SENDING, UPLOADED},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "Fails",
                    .kestrun_args = {"--status", "Failure", "--output", "1 check failed"},
                    .lines = {FIELDS_PRESENT, SENDING, UPLOADED},
                    .upload = {{1, "1 check failed"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "IdAsTextIsUploadedAsANumber",
                    .edit = [](json& n) { n["entity_object"]["id"] = " +17 "; },
                    .lines = {FIELDS_PRESENT, SENDING, UPLOADED},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN,
                    .instance_id = 17},
        HandlerCase{.name = "FractionalIdIsCut",
                    .edit = [](json& n) { n["entity_object"]["id"] = 12.7; },
                    .lines = {FIELDS_PRESENT, SENDING, UPLOADED},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN,
                    .instance_id = 12},
        HandlerCase{.name = "NoScriptName",
                    .edit = [](json& n) { n["automation"].erase("script_name"); },
                    .lines = {KESTRUN_ERROR, "ERROR | script_name is not present in custom fields", SENDING,
                              UPLOADED},
                    .upload = {{1, "script_name is not present in custom fields"}}},
        HandlerCase{.name = "NoSutNorSuiteReportsTheSutFirst",
                    .edit =
                        [](json& n) {
                            n["automation"].erase("suite_path");
                            n["automation"].erase("SUT-name");
                        },
                    .lines = {KESTRUN_ERROR, "ERROR | SUT-name is not present in custom fields", SENDING,
                              UPLOADED},
                    .upload = {{1, "SUT-name is not present in custom fields"}}},
        HandlerCase{.name = "KestrunRefusesTheConnection",
                    .kestrun_args = {"closed"},
                    .lines = not_run(REFUSED),
                    .upload = {{1, REFUSED}}},
        HandlerCase{.name = "SuiteCannotBeOpened",
                    .kestrun_args = {"--fault-on", "startsession"},
                    .lines = not_run(BAD_SUITE),
                    .upload = {{1, BAD_SUITE}},
                    .kestrun_calls = {"startsession", "endsession"}},
        HandlerCase{.name = "SutConnectionFails",
                    .kestrun_args = {"--fault-on", "connect"},
                    .lines = not_run("Could not successfully connect to SUT"),
                    .upload = {{1, "Could not successfully connect to SUT"}},
                    .kestrun_calls = {"startsession", "connect", "endsession"}},
        HandlerCase{.name = "ScriptRunAnsweredWithAFault",
                    .kestrun_args = {"--fault-on", "run", "--fault-string", "no such script"},
                    .lines = {FIELDS_PRESENT, SENDING, UPLOADED},
                    .upload = {{1, "<Fault 4: 'no such script'>"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "SutNameWithAQuote",
                    .edit = [](json& n) { n["automation"]["SUT-name"] = "SUT\" & del *"; },
                    .lines = not_run("SUT-name contains characters that cannot be sent to Kestrun"),
                    .upload = {{1, "SUT-name contains characters that cannot be sent to Kestrun"}}},
        HandlerCase{.name = "ScriptNameWithALineBreak",
                    .edit = [](json& n) { n["automation"]["script_name"] = "a\nrunWithNewResults \"b\""; },
                    .lines = not_run("script_name contains characters that cannot be sent to Kestrun"),
                    .upload = {{1, "script_name contains characters that cannot be sent to Kestrun"}}},
        HandlerCase{.name = "ScriptResultWithoutOutput",
                    .kestrun_args = {"--omit", "Output"},
                    .lines = {FIELDS_PRESENT, KESTRUN_EXCEPTION, "ERROR | kestrun.MalformedAnswerException: *"},
                    .ending = Ending::fails,
                    .failure = "kestrun.MalformedAnswerException",
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "NoKestrunParameter",
                    .params = without("kestrunPort"),
                    .lines = {FIELDS_PRESENT, KESTRUN_EXCEPTION,
                              "ERROR | orvane.MissingParameterError: 'kestrunPort'"},
                    .ending = Ending::fails,
                    .failure = "orvane.MissingParameterError"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Upload, Handler,
    testing::Values(
        HandlerCase{.name = "ApiUnreachable",
                    .rest_args = {"closed"},
                    .lines = cannot_reach_api(),
                    .ending = Ending::exits,
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "ApiUrlWithoutScheme",
                    .params = [](ParameterSet& p) { p.set("api_url", std::string("127.0.0.1:9/api")); },
                    .lines = {FIELDS_PRESENT, SENDING, "ERROR | Could not connect to PractiTest server via API.",
                              "ERROR | Please check the API URL - 127.0.0.1:9/api"},
                    .ending = Ending::exits,
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "AnswerNotJson",
                    .rest_args = {"--non-json"},
                    .lines = cannot_reach_api(),
                    .ending = Ending::exits,
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "ServiceError",
                    .rest_args = {"--status", "500", "--body", "boom"},
                    .lines = {FIELDS_PRESENT, SENDING, "ERROR | Could not send data to Practitest due to exception",
                              "ERROR | PractitestClientException: Failed to Upload results for test run 42: boom"},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN}),
    [](const auto& info) { return info.param.name; });

// Upload row "other failure": a results folder whose file cannot be read.
TEST(UnreadableAttachment, EndsTheHandlingAsAnUnexpectedError) {
    UnreadableFolder folder;
    test::JsonPeer kestrun("kestrun_peer.py", {"--logfile", folder.log_file()});
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(
        0, "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2", kestrun.port());
    NotificationHandler handler(params, default_services(params, {}));
    test::LogCapture logs({"wss_interface"});
    handler.handle(test::notification().dump());
    EXPECT_TRUE(lines_match(logs.entries(), {FIELDS_PRESENT, SENDING, "ERROR | Unexpected error",
                                             "ERROR | system_error: *"}));
    EXPECT_FALSE(rest.next(300ms));
    EXPECT_EQ(call_names(kestrun), WHOLE_RUN);
}

TEST(ReleaseOrder, TheKestrunSessionEndsAfterTheUploadsLastLine) {
    struct Case {
        std::vector<std::string> kestrun_args;
        std::vector<std::string> rest_args;
        std::string last_upload_line;
    };
    for (const auto& c : std::vector<Case>{
             {{}, {}, "INFO | Results have been uploaded for test 1042"},
             {{"--fault-on", "connect"}, {}, "INFO | Results have been uploaded for test 1042"},
             {{}, {"--status", "403"}, "ERROR | PractitestClientException: *"}}) {
        test::JsonPeer kestrun("kestrun_peer.py", c.kestrun_args);
        test::JsonPeer rest("rest_peer.py", c.rest_args);
        const auto params = test::agent_params(
            0, "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2", kestrun.port());
        NotificationHandler handler(params, default_services(params, {}));
        test::LogCapture logs(test::AGENT_LOGGERS);
        handler.handle(test::notification().dump());
        auto entries = logs.entries();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_TRUE(lines_match({entries.end() - 2, entries.end()},
                                {c.last_upload_line, "INFO | Ending session with Kestrun server"}));
    }
}

// Stand-ins for the driver and the REST client: the handler's own logic,
// with no network.
struct StandIns {
    std::vector<std::string> calls;  // driver calls, "upload <id>" and "released", in order
    std::vector<RunOutcome> uploads;
    bool sut_connects = true;
    std::function<void()> upload_fails;  // throws, when set

    HandlerServices services() {
        return {[this](const std::string& ip, const std::string& port, bool ssl, std::stop_token) {
                    calls.push_back("driver " + ip + ":" + port + (ssl ? " tls" : ""));
                    return std::unique_ptr<DriverSession>(std::make_unique<Driver>(*this));
                },
                [this](std::int64_t instance_id, const RunOutcome& outcome) {
                    calls.push_back("upload " + std::to_string(instance_id));
                    if (upload_fails) {
                        upload_fails();
                    }
                    uploads.push_back(outcome);
                }};
    }

    class Driver : public DriverSession {
    public:
        explicit Driver(StandIns& s) : s_(s) {}
        ~Driver() override { s_.calls.push_back("released"); }
        kestrun::ServerReply connect_to_server(const std::string& suite) override {
            s_.calls.push_back("startsession " + suite);
            return {true, std::nullopt};
        }
        bool connect_to_sut(const std::string& sut) override {
            s_.calls.push_back("connect " + sut);
            return s_.sut_connects;
        }
        RunOutcome execute_script(const std::string& script) override {
            s_.calls.push_back("run " + script);
            return {RunStatus::passed, "done", "/results/run-1", json(3)};
        }

    private:
        StandIns& s_;
    };
};

TEST(StandInServices, TakeTheDriverStepsAndTheUploadInOrder) {
    StandIns stand_ins;
    const auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567);
    NotificationHandler handler(params, stand_ins.services());
    test::LogCapture logs({"wss_interface"});
    handler.handle(test::notification(42, "Scripts/A").dump());

    EXPECT_EQ(stand_ins.calls, (std::vector<std::string>{"driver 127.0.0.1:4567", "startsession /suites/main",
                                                         "connect SUT 1", "run Scripts/A", "upload 42",
                                                         "released"}));
    ASSERT_EQ(stand_ins.uploads.size(), 1u);
    EXPECT_EQ(stand_ins.uploads[0].status, RunStatus::passed);
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{FIELDS_PRESENT, SENDING, UPLOADED}));
}

TEST(StandInServices, ARefusedSutIsUploadedAsNotRunAndAnUnreachableApiIsFatal) {
    StandIns stand_ins;
    stand_ins.sut_connects = false;
    stand_ins.upload_fails = [] { throw pt_api::IncorrectURLException("Failed to upload: refused"); };
    const auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567);
    NotificationHandler handler(params, stand_ins.services());
    test::LogCapture logs({"wss_interface"});
    EXPECT_THROW(handler.handle(test::notification().dump()), ApiUnreachableException);
    EXPECT_EQ(stand_ins.calls.back(), "released");
    EXPECT_TRUE(lines_match(logs.entries(),
                            {FIELDS_PRESENT, KESTRUN_ERROR, "ERROR | Could not successfully connect to SUT",
                             SENDING, "ERROR | Could not connect to PractiTest server via API.",
                             "ERROR | Please check the API URL - http://127.0.0.1:9/api/v2"}));
}

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Deeply nested values from the feed: refused when parsed beyond the bound,
// and cut in every message that shows one.
struct DepthCase {
    std::string name;
    std::string message;
    std::vector<std::string> lines;  // a "*" at the end matches any rest
    std::string failure = {};        // text of a failure that leaves the handler
};

class DeepJson : public testing::TestWithParam<DepthCase> {};

TEST_P(DeepJson, NeitherCrashesNorWritesTheWholeValue) {
    const auto& c = GetParam();
    StandIns stand_ins;
    NotificationHandler handler(test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567), stand_ins.services());
    test::LogCapture logs({"wss_interface"});
    std::string failure;
    try {
        handler.handle(c.message);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_TRUE(lines_match(logs.entries(), c.lines));
    for (const auto& line : logs.entries()) {
        EXPECT_LT(line.size(), 300u) << line.substr(0, 100);
    }
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
    EXPECT_LT(failure.size(), 300u);
}

std::string with(const std::string& key_path, const std::string& value) {
    auto form = test::notification();
    form[json::json_pointer(key_path)] = "@";
    std::string text = form.dump();
    return text.replace(text.find("\"@\""), 3, value);
}

const std::vector<std::string> REFUSED_AS_TOO_DEEP = {"ERROR | Could not decode incoming message",
                                                      "ERROR | JSON nested deeper than 512 levels"};

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepJson,
    testing::Values(
        // 200 KB that overflowed the stack while the message for entity_url was built.
        DepthCase{"EntityUrl100000Deep", "{\"entity_url\": " + nested(100000) + "}", REFUSED_AS_TOO_DEEP},
        DepthCase{"OneLevelBeyondTheBound", "{\"entity_url\": " + nested(512) + "}", REFUSED_AS_TOO_DEEP},
        DepthCase{"EntityUrlAtTheBound", "{\"entity_url\": " + nested(511) + "}", {},
                  "entity_url is not a text: [[[["},
        DepthCase{"InstanceId", with("/entity_object/id", nested(500)),
                  {"INFO | Invalid request", "INFO | std::invalid_argument: Instance ID is not a whole number: [[[[*"}},
        DepthCase{"TestId", with("/entity_object/attributes/test-id", nested(500)),
                  {FIELDS_PRESENT, "DEBUG | Sending results to Practitest for test [[[[*",
                   "INFO | Results have been uploaded for test [[[[*"}},
        DepthCase{"Automation", with("/automation", nested(500)),
                  {"INFO | Invalid request", "INFO | std::invalid_argument: Automation fields are not a mapping: [[[[*"}}),
    [](const auto& info) { return info.param.name; });

TEST(InstanceId, ConvertsNumbersAndWholeNumberTexts) {
    struct Case {
        json id;
        std::optional<std::int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{
             {42, 42},
             {-3, -3},
             {12.7, 12},
             {-12.7, -12},
             {1e3, 1000},
             {"42", 42},
             {" \t-7\n", -7},
             {"+3", 3},
             {"9223372036854775807", INT64_MAX},
             {"-9223372036854775808", INT64_MIN},
             {"9223372036854775808", std::nullopt},
             {9223372036854775808ull, std::nullopt},
             {1e19, std::nullopt},
             {"1.5", std::nullopt},
             {"", std::nullopt},
             {"  ", std::nullopt},
             {"+", std::nullopt},
             {"12a", std::nullopt},
             {"0x1A", std::nullopt},
             {"- 4", std::nullopt},
             {true, std::nullopt},
             {nullptr, std::nullopt},
             {json::array({1}), std::nullopt},
         }) {
        if (c.expected) {
            EXPECT_EQ(instance_id_from(c.id), *c.expected) << c.id.dump();
        } else {
            EXPECT_THROW(instance_id_from(c.id), std::invalid_argument) << c.id.dump();
        }
    }
}

TEST(SourceCheck, AcceptsTheProductionHostAnywhereInTheUrl) {
    for (const std::string url : {"https://prod.practitest.com/p/1", "https://x.org/?next=prod.practitest.com",
                                  "prod.practitest.com"}) {
        EXPECT_NO_THROW(practitest_source_check({{"entity_url", url}})) << url;
    }
    for (const std::string url : {"https://PROD.practitest.com/p/1", "https://prod.practitest.co/", ""}) {
        EXPECT_THROW(practitest_source_check({{"entity_url", url}}), WSSReqNotValidException) << url;
    }
}

}  // namespace
}  // namespace orvane::wss_interface
