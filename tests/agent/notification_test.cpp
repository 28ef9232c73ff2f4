// The notification handler, called as its thread calls it, against the
// Kestrun and REST peers of the driver client and the outbox's sender, and
// against stand-ins for them.
#include "orvane/notification_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>

#include "agent_test_support.h"
#include "net_util.h"
#include "orvane/errors.h"
#include "orvane/json_text.h"
#include "orvane/run_keeper.h"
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
    // The target is never created, so the folder's listing shows an entry that cannot be opened.
    // dir_ is ready here because a member's default initializer runs before the constructor body.
    UnreadableFolder() { fs::create_symlink(dir_.path() / "missing", dir_.path() / "broken.txt"); }
    // Only a path is made, no file. Its use is its parent: a test gives it to the Kestrun peer as
    // the log file, which leads the handler to the folder with the broken link.
    std::string log_file() const { return (dir_.path() / "log.txt").string(); }

private:
    test::TempDir dir_{"orvane-unreadable"};
};

// Whether handle() came back normally or let an exception out. A failure that the handler logs and
// absorbs still counts as returns.
enum class Ending { returns, fails };

// The real clients, with an outbox of the test's own that sends at once.
HandlerServices outbox_services(const ParameterSet& params, const fs::path& dir) {
    // The default services supply the driver side, which talks to the real peer. Only the keeper
    // of the runs is replaced below, so that the outbox lies in the test's folder.
    auto services = default_services(params, {});
    outbox::SenderTimings timings;
    timings.backoff_first = 100ms;
    timings.backoff_max = 400ms;
    // The timings have to be set before this point, because they go in through the constructor.
    // The keeper is started here, before any handler holds it, so callers must not start it again.
    services.runs = std::make_shared<OutboxKeeper>(params, KeeperSettings{dir, timings});
    services.runs->start();
    return services;
}

// One message with everything expected from it. The cases use designated initializers, which must
// follow the order of declaration, so a field that is moved or inserted has to agree with that
// order in every case below. A field left out is an expectation too: empty lines mean that nothing
// may be logged, an empty upload that no request may arrive, and empty kestrun_calls that a
// listening peer may not be called.
struct HandlerCase {
    std::string name;
    std::function<void(json&)> edit = {};            // applied to test::notification()
    // Empty means "not set", so a message of zero length cannot be tested through this field. When
    // it is set, edit is ignored.
    std::string raw = {};                            // sent instead of the notification
    std::vector<std::string> kestrun_args = {};      // {"closed"}: nothing listens
    std::vector<std::string> rest_args = {};         // {"closed"}: nothing listens
    std::function<void(ParameterSet&)> params = {};  // edits the parameters
    std::vector<std::string> lines = {};  // wss_interface lines; a "*" at the end matches any rest
    Ending ending = Ending::returns;
    // Stays empty for a case that returns. It is compared even then, so a returning case also
    // proves that nothing was caught.
    std::string failure = {};             // qualified type name of a failure that leaves the handler
    // exit-code and output (a "*" at its end matches any rest)
    std::optional<std::pair<int, std::string>> upload = {};
    // Compared only when a Kestrun peer runs; for a {"closed"} case there is nobody to record
    // calls and the field has no effect.
    std::vector<std::string> kestrun_calls = {};
    // Looked at only when a request has arrived. The default is the ID that test::notification()
    // carries when called without arguments.
    std::int64_t instance_id = 42;
};

// Empties the peer's record and stops at the first wait of 300 ms that brings nothing. The quiet
// period is what shows a surplus call at the end, so each use takes at least that long, and a
// second use would not see the same calls again.
std::vector<std::string> call_names(test::JsonPeer& kestrun) {
    std::vector<std::string> calls;
    while (auto call = kestrun.next(300ms)) {
        calls.push_back((*call)["call"].get<std::string>());
    }
    return calls;
}

::testing::AssertionResult lines_match(const std::vector<std::string>& actual,
                                       const std::vector<std::string>& expected) {
    // The sizes are compared first, and the loop runs only while they agree, so expected[i] is
    // always within range.
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const auto& want = expected[i];
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // pattern "ERROR | system_error: *" accepts any line beginning with "ERROR | system_error:
        // ", and a lone "*" leaves an empty prefix that fits every line. An expected line that
        // really ends in "*" therefore cannot be demanded exactly.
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

// Holds no state. All the suites instantiated for it feed the one test body below, and their
// prefixes name the stage of handling, as in Decode/Handler.LogsAndReportsAsItsStageSays/NotJson.
class Handler : public testing::TestWithParam<HandlerCase> {};

TEST_P(Handler, LogsAndReportsAsItsStageSays) {
    const auto& c = GetParam();
    // The comparison is with the whole list, so "closed" is a mark only when it stands alone. It
    // is never passed on to a peer as an argument.
    const bool kestrun_listens = c.kestrun_args != std::vector<std::string>{"closed"};
    const bool rest_listens = c.rest_args != std::vector<std::string>{"closed"};
    // Declared before the outbox folder and the handler, so these peers are destroyed after them.
    // They are optional because a {"closed"} case must not start one at all.
    std::optional<test::JsonPeer> kestrun;
    std::optional<test::JsonPeer> rest;
    if (kestrun_listens) {
        kestrun.emplace("kestrun_peer.py", c.kestrun_args);
    }
    if (rest_listens) {
        rest.emplace("rest_peer.py", c.rest_args);
    }
    // The peers have to be running by now, since their ports go into the parameters. Without a
    // peer, a port on which nothing listens takes its place.
    const int rest_port = rest ? rest->port() : closed_port();
    auto params = test::agent_params(0, "http://127.0.0.1:" + std::to_string(rest_port) + "/api/v2/",
                                     kestrun ? kestrun->port() : closed_port());
    // The edit must come before the services and the handler are built, as both are made from
    // these parameters. A removal made later might go unnoticed.
    if (c.params) {
        c.params(params);
    }
    // A fresh folder for each case, so no run kept by an earlier case can be sent to this case's
    // REST peer and be taken for its upload.
    test::TempDir outbox_dir("orvane-outbox");
    NotificationHandler handler(params, outbox_services(params, outbox_dir.path() / "outbox"));

    std::string message = c.raw;
    if (message.empty()) {
        auto form = test::notification();
        if (c.edit) {
            c.edit(form);
        }
        message = form.dump();
    }
    // Begins after the handler is built, so lines written during construction cannot disturb the
    // exact comparison of the entries.
    test::LogCapture logs({"wss_interface"});
    Ending ending = Ending::returns;
    std::string failure;
    // Both ways out are recorded and compared after the try, so one failing case reports its
    // ending, its type and its log lines together. Only the type of the exception is kept here;
    // the DeepJson cases look at the text.
    try {
        handler.handle(message);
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
        // The run is sent beside the handling: its request may still be on its way.
        const auto request = rest->next(c.upload ? 20s : 300ms);
        // An expected request gets up to 20 s, while an unwanted one is watched for during 300 ms
        // only, which keeps the many cases without an upload quick. Once both sides agree, a
        // present request implies a present c.upload, so c.upload can be dereferenced below.
        ASSERT_EQ(request.has_value(), c.upload.has_value());
        if (request) {
            const auto& attributes = (*request)["body"]["data"]["attributes"];
            // A JSON text never equals a number, so this also fails when the ID is uploaded as
            // "17" instead of 17. The case with the ID " +17 " relies on that.
            EXPECT_EQ(attributes["instance-id"], c.instance_id);
            EXPECT_EQ(attributes["exit-code"], c.upload->first);
            // The output is wrapped in a list of one so that the "*" rule of lines_match holds for
            // it too. Output with line breaks still counts as a single entry.
            EXPECT_TRUE(lines_match({attributes["automated-execution-output"].get<std::string>()},
                                    {c.upload->second}));
        }
    }
}

// Separates failures before and after the check of the fields. A notification without script_name
// expects no such line, but one whose script_name holds a line break does, because the characters
// are examined later.
const std::string FIELDS_PRESENT = "INFO | All relevant fields present!";
// Heads a failure that the handler words itself, such as a refused connection. The next constant
// heads one reported by exception type and text, such as a missing parameter.
const std::string KESTRUN_ERROR = "ERROR | An error occurred while running the Kestrun commands";
const std::string KESTRUN_EXCEPTION = "ERROR | An exception occurred while running the Kestrun commands";
// Kept without a level prefix because the same text serves twice: not_run() puts "ERROR | " in
// front for the log, and the cases expect it bare as the output of the uploaded run.
const std::string REFUSED =
    "Connection refused by Kestrun (check if Kestrun has started and is on the port specified)";
const std::string BAD_SUITE = "Could not start Kestrun session with suite (check suite path)";
// The calls of a handling that gets as far as the script. Shorter lists in the cases show where a
// step failed; "endsession" closes them as soon as "startsession" was sent, even when that call
// was answered with a fault.
const std::vector<std::string> WHOLE_RUN = {"startsession", "connect", "run", "endsession"};

// The lines of a run given up after the field check. not_run("x") gives FIELDS_PRESENT,
// KESTRUN_ERROR and "ERROR | x".
std::vector<std::string> not_run(const std::string& reason) {
    return {FIELDS_PRESENT, KESTRUN_ERROR, "ERROR | " + reason};
}

std::vector<std::string> not_run_by_exception(const std::string& failure) {
    return {FIELDS_PRESENT, KESTRUN_EXCEPTION, "ERROR | " + failure};
}

// The lines for a notification that cannot be read. They are logged at INFO, and the cases using
// them expect neither a Kestrun call nor an upload, in contrast to those built with not_run().
std::vector<std::string> invalid(const std::string& failure) {
    return {"INFO | Invalid request", "INFO | " + failure};
}

// The broken text is 9 characters long, so the parser meets the end of its input at column 10. The
// "*" leaves the rest of the library's wording open. The handler has to return from this, not
// throw.
INSTANTIATE_TEST_SUITE_P(
    Decode, Handler,
    testing::Values(HandlerCase{.name = "NotJson",
                                .raw = "{\"kind\": ",
                                .lines = {"ERROR | Could not decode incoming message",
                                          "ERROR | [json.exception.parse_error.101] parse error at line 1, column 10*"}}),
    [](const auto& info) { return info.param.name; });

// Two kinds of refusal. A missing key or a wrong value is logged as one ERROR line and handle()
// returns. A value of the wrong JSON type, such as an array for the whole message or a number for
// the URL, leaves the handler as std::invalid_argument with nothing logged. Neither kind may reach
// Kestrun or upload a run.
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
                            // Both values are wrong, but the expected line speaks of the URL
                            // alone. This fixes the order of the checks: source first, then kind.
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

// Nothing here may produce a run. The cases also fix what is read when: a notification without a
// machine name is turned away as another machine's even if the "machine" parameter is missing,
// while one that has a name needs the parameter and ends as an invalid request. A missing test
// type is treated like a foreign one, not as an error.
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
                            // The ID is broken and the type is foreign. The expected message is
                            // about the ID, so the ID must be converted before the test type is
                            // filtered.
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

// From this stage on, each case ends in an upload, with exit code 0 for a pass and 1 for the rest.
// Missing or unsendable names give a run with no Kestrun call at all. A fault on "run" differs
// from faults on earlier steps: it counts as the script's result, so no ERROR line is logged and
// the fault's text becomes the output.
INSTANTIATE_TEST_SUITE_P(
    RunTheScript, Handler,
    testing::Values(
        HandlerCase{.name = "Passes",
                    .lines = {FIELDS_PRESENT},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "Fails",
                    .kestrun_args = {"--status", "Failure", "--output", "1 check failed"},
                    .lines = {FIELDS_PRESENT},
                    .upload = {{1, "1 check failed"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "IdAsTextIsUploadedAsANumber",
                    .edit = [](json& n) { n["entity_object"]["id"] = " +17 "; },
                    .lines = {FIELDS_PRESENT},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN,
                    .instance_id = 17},
        HandlerCase{.name = "FractionalIdIsCut",
                    .edit = [](json& n) { n["entity_object"]["id"] = 12.7; },
                    .lines = {FIELDS_PRESENT},
                    .upload = {{0, "Script finished"}},
                    .kestrun_calls = WHOLE_RUN,
                    .instance_id = 12},
        HandlerCase{.name = "NoScriptName",
                    .edit = [](json& n) { n["automation"].erase("script_name"); },
                    .lines = {KESTRUN_ERROR, "ERROR | script_name is not present in custom fields"},
                    .upload = {{1, "script_name is not present in custom fields"}}},
        HandlerCase{.name = "NoSutNorSuiteReportsTheSutFirst",
                    .edit =
                        [](json& n) {
                            // Both fields are removed but one is reported, so SUT-name has to be
                            // checked before suite_path. The message never lists several missing
                            // fields.
                            n["automation"].erase("suite_path");
                            n["automation"].erase("SUT-name");
                        },
                    .lines = {KESTRUN_ERROR, "ERROR | SUT-name is not present in custom fields"},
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
                    .lines = {FIELDS_PRESENT},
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
        HandlerCase{.name = "SuitePathWithALineBreak",
                    .edit = [](json& n) { n["automation"]["suite_path"] = "/suites/a\nb"; },
                    .lines = not_run("suite_path contains characters that cannot be sent to Kestrun"),
                    .upload = {{1, "suite_path contains characters that cannot be sent to Kestrun"}}}),
    [](const auto& info) { return info.param.name; });

// Every notification for this machine ends as a run: the names that Kestrun
// cannot take are refused by one rule before any Kestrun call, and every
// failure of a Kestrun step becomes a "NOT RUN" run with the failure's text.
const std::string CANNOT_BE_SENT = " contains characters that cannot be sent to Kestrun";

INSTANTIATE_TEST_SUITE_P(
    KestrunFailures, Handler,
    testing::Values(
        HandlerCase{.name = "SuitePathWithAControlCharacter",
                    .edit = [](json& n) { n["automation"]["suite_path"] = "/suites/a\u0001b"; },
                    .lines = not_run("suite_path" + CANNOT_BE_SENT),
                    .upload = {{1, "suite_path" + CANNOT_BE_SENT}}},
        HandlerCase{.name = "SuitePathWithUFFFE",
                    .edit = [](json& n) { n["automation"]["suite_path"] = "/suites/\uFFFE"; },
                    .lines = not_run("suite_path" + CANNOT_BE_SENT),
                    .upload = {{1, "suite_path" + CANNOT_BE_SENT}}},
        HandlerCase{.name = "ScriptNameWithUFFFF",
                    .edit = [](json& n) { n["automation"]["script_name"] = "Scripts/\uFFFF"; },
                    .lines = not_run("script_name" + CANNOT_BE_SENT),
                    .upload = {{1, "script_name" + CANNOT_BE_SENT}}},
        HandlerCase{.name = "SutNameWithAC1Control",
                    .edit = [](json& n) { n["automation"]["SUT-name"] = "SUT \u0085"; },
                    .lines = not_run("SUT-name" + CANNOT_BE_SENT),
                    .upload = {{1, "SUT-name" + CANNOT_BE_SENT}}},
        // Not a failure: the answer's U+FFFE, which XML forbids, reaches the run.
        HandlerCase{.name = "OutputWithUFFFEIsKept",
                    .kestrun_args = {"--output-json", "\"done \\ufffe\""},
                    .lines = {FIELDS_PRESENT},
                    .upload = {{0, "done \uFFFE"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "ScriptResultWithoutOutput",
                    .kestrun_args = {"--omit", "Output"},
                    .lines = not_run_by_exception("kestrun.MalformedAnswerException: *"),
                    .upload = {{1, "kestrun.MalformedAnswerException: *"}},
                    .kestrun_calls = WHOLE_RUN},
        HandlerCase{.name = "KestrunHostUnresolvable",
                    .params = [](ParameterSet& p) { p.set("kestrunIP", std::string("kestrun.invalid")); },
                    .lines = {FIELDS_PRESENT, "ERROR | An e*", "ERROR | *"},
                    .upload = {{1, "*"}}},
        HandlerCase{.name = "NoKestrunIp",
                    .params = without("kestrunIP"),
                    .lines = not_run_by_exception("orvane.MissingParameterError: 'kestrunIP'"),
                    .upload = {{1, "orvane.MissingParameterError: 'kestrunIP'"}}},
        HandlerCase{.name = "NoKestrunPort",
                    .params = without("kestrunPort"),
                    .lines = not_run_by_exception("orvane.MissingParameterError: 'kestrunPort'"),
                    .upload = {{1, "orvane.MissingParameterError: 'kestrunPort'"}}},
        HandlerCase{.name = "NoSsl",
                    .params = without("ssl"),
                    .lines = not_run_by_exception("orvane.MissingParameterError: 'ssl'"),
                    .upload = {{1, "orvane.MissingParameterError: 'ssl'"}}}),
    [](const auto& info) { return info.param.name; });

// A results folder whose file cannot be read: the failure's lines, and the
// run is kept without its attachments.
TEST(UnreadableAttachment, TheRunIsKeptWithoutItsAttachments) {
    UnreadableFolder folder;
    // The peer is told to report a log file inside the broken folder, which is how the handler
    // comes to collect attachments from there.
    test::JsonPeer kestrun("kestrun_peer.py", {"--logfile", folder.log_file()});
    test::JsonPeer rest("rest_peer.py", {});
    const auto params = test::agent_params(
        0, "http://127.0.0.1:" + std::to_string(rest.port()) + "/api/v2", kestrun.port());
    test::TempDir outbox_dir("orvane-outbox");
    NotificationHandler handler(params, outbox_services(params, outbox_dir.path()));
    test::LogCapture logs({"wss_interface"});
    handler.handle(test::notification().dump());
    // Four lines in this order: the script itself went well, and only the collecting failed. The
    // text after "system_error: " is left open because the wording of the system's error depends
    // on the platform.
    EXPECT_TRUE(lines_match(logs.entries(), {FIELDS_PRESENT, "ERROR | Unexpected error", "ERROR | system_error: *",
                                             "WARNING | The run of instance 42 is kept without its attachments"}));
    const auto request = rest.next(20s);
    ASSERT_TRUE(request);
    // The script passed, so trouble with the attachments must not turn the exit code into 1. The
    // list of files has to be an empty array, which is not the same as null or an absent key.
    EXPECT_EQ((*request)["body"]["data"]["attributes"]["exit-code"], 0);
    EXPECT_EQ((*request)["body"]["data"]["files"]["data"], json::array());
    EXPECT_EQ(call_names(kestrun), WHOLE_RUN);
}

// The run is in the outbox before the Kestrun session ends, whatever the
// script's end; the upload goes beside.
TEST(ReleaseOrder, TheKestrunSessionEndsAfterTheRunIsInTheOutbox) {
    // The empty list is a peer on which everything succeeds; the other refuses the SUT. Together
    // they cover a run that was executed and one that was not, which must both be kept before the
    // session ends.
    for (const std::vector<std::string>& kestrun_args :
         std::vector<std::vector<std::string>>{{}, {"--fault-on", "connect"}}) {
        test::JsonPeer kestrun("kestrun_peer.py", kestrun_args);
        // Nothing listens on the REST port, so no upload can succeed. The order checked below
        // therefore cannot hang on a finished upload.
        const auto params = test::agent_params(0, "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v2",
                                               kestrun.port());
        test::TempDir outbox_dir("orvane-outbox");
        NotificationHandler handler(params, outbox_services(params, outbox_dir.path()));
        // The lines of all three loggers land in one list, which makes their order comparable.
        // With separate captures the positions would say nothing about each other.
        test::LogCapture logs({"wss_interface", "kestrun", "pt_api"});
        handler.handle(test::notification().dump());
        const auto entries = logs.entries();
        const auto counted = std::find_if(entries.begin(), entries.end(), [](const std::string& line) {
            return line.rfind("INFO | Number of attachments = ", 0) == 0;
        });
        const auto ended = std::find(entries.begin(), entries.end(), "INFO | Ending session with Kestrun server");
        // Both lines must exist before their positions are compared. A missing "Ending session"
        // line would give the end iterator, and the comparison below would then pass without
        // proof.
        ASSERT_NE(counted, entries.end());
        ASSERT_NE(ended, entries.end());
        EXPECT_LT(counted, ended);
    }
}

// Stand-ins for the driver and the keeper of the runs: the handler's own
// logic, with no network.
struct StandIns {
    // Changed under mutex through note(). The tests read it without the lock only after handle()
    // has returned or join() is done.
    std::vector<std::string> calls;  // driver calls, "started <id>", "keep <id>" and "released", in order
    // Grows together with test_ids, so the same index in both belongs to the same keep() call.
    std::vector<RunOutcome> kept;
    std::vector<std::string> test_ids;
    bool sut_connects = true;
    // A script run that waits for the stop and then ends as a stopped call does.
    bool script_waits_for_stop = false;
    // Has to come from the same stop source as the handler's token, and be set before the handler
    // starts. A default token can never be stopped, so a script that waits on it would not end.
    std::stop_token stop;
    std::mutex mutex;
    // The _any variant is needed because only it has waits that take a stop token.
    std::condition_variable_any changed;

    // Takes the mutex itself, so a caller that already holds it would deadlock. The notification
    // wakes a test that waits for a certain call to appear.
    void note(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }

    // Makes the path of a record visible. What test_queued() returns must come back to
    // test_started() and from there to keep(): a posted instance 1 ends as "keep 1 queued-1",
    // while instance 42 passed straight to handle() was never queued and ends as "keep 42
    // record-42".
    class Keeper : public RunKeeper {
    public:
        explicit Keeper(StandIns& s) : s_(s) {}
        std::filesystem::path test_queued(std::int64_t id, const std::string&) override {
            s_.note("queued " + std::to_string(id));
            return "queued-" + std::to_string(id);
        }
        std::filesystem::path test_started(std::int64_t id, const std::string&,
                                           const std::filesystem::path& queued) override {
            s_.note("started " + std::to_string(id));
            return queued.empty() ? std::filesystem::path("record-" + std::to_string(id)) : queued;
        }
        void keep(std::int64_t id, const std::string& test_id, const RunOutcome& outcome,
                  const std::filesystem::path& record) override {
            // Called before the lock below is taken, because note() locks the same mutex. An empty
            // record would show as a bare "keep 42", so a lost path cannot pass for a known one.
            s_.note("keep " + std::to_string(id) + (record.empty() ? "" : " " + record.string()));
            std::lock_guard lock(s_.mutex);
            s_.kept.push_back(outcome);
            s_.test_ids.push_back(test_id);
        }

    private:
        StandIns& s_;
    };

    HandlerServices services() {
        return {[this](const std::string& ip, const std::string& port, bool ssl, std::stop_token) {
                    // The text shows how the parameters arrive at the driver. " tls" is added only
                    // when ssl is true, so an expected text without it also checks the flag.
                    note("driver " + ip + ":" + port + (ssl ? " tls" : ""));
                    return std::unique_ptr<DriverSession>(std::make_unique<Driver>(*this));
                },
                std::make_shared<Keeper>(*this)};
    }

    class Driver : public DriverSession {
    public:
        explicit Driver(StandIns& s) : s_(s) {}
        // Destroying the driver stands for the end of the Kestrun session. Its place in calls
        // shows whether a run was kept before or after that.
        ~Driver() override { s_.note("released"); }
        kestrun::ServerReply connect_to_server(const std::string& suite) override {
            s_.note("startsession " + suite);
            return {true, std::nullopt};
        }
        bool connect_to_sut(const std::string& sut) override {
            s_.note("connect " + sut);
            return s_.sut_connects;
        }
        RunOutcome execute_script(const std::string& script) override {
            s_.note("run " + script);
            if (s_.script_waits_for_stop) {
                std::unique_lock lock(s_.mutex);
                // The predicate is never true, so notifications from note() do not end this wait;
                // only the stop does. The mutex is released while waiting, which lets the calls of
                // other threads be recorded in the meantime.
                s_.changed.wait(lock, s_.stop, [] { return false; });
                throw Interrupted{};
            }
            return {RunStatus::passed, "done", "/results/run-1", json(3)};
        }

    private:
        StandIns& s_;
    };
};

// handle() runs on the test's own thread, so everything is recorded when it returns. The exact
// list fixes that "started" is noted after the suite is opened but before the SUT is connected,
// and that the run is kept before the driver is released.
TEST(StandInServices, TakeTheDriverStepsAndKeepTheRunInOrder) {
    StandIns stand_ins;
    const auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567);
    NotificationHandler handler(params, stand_ins.services());
    test::LogCapture logs({"wss_interface"});
    handler.handle(test::notification(42, "Scripts/A").dump());

    EXPECT_EQ(stand_ins.calls, (std::vector<std::string>{"driver 127.0.0.1:4567", "startsession /suites/main",
                                                         "started 42", "connect SUT 1",
                                                         "run Scripts/A", "keep 42 record-42", "released"}));
    ASSERT_EQ(stand_ins.kept.size(), 1u);
    EXPECT_EQ(stand_ins.kept[0].status, RunStatus::passed);
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{FIELDS_PRESENT}));
}

TEST(StandInServices, ARefusedSutIsKeptAsNotRunBeforeTheSessionEnds) {
    StandIns stand_ins;
    stand_ins.sut_connects = false;
    const auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567);
    NotificationHandler handler(params, stand_ins.services());
    test::LogCapture logs({"wss_interface"});
    handler.handle(test::notification().dump());
    ASSERT_EQ(stand_ins.kept.size(), 1u);
    EXPECT_EQ(stand_ins.kept[0].status, RunStatus::not_run);
    EXPECT_EQ(stand_ins.kept[0].output, "Could not successfully connect to SUT");
    // Taking the last two calls needs at least that many. The size check above stops the test
    // otherwise, because one kept run implies both a driver call and a keep call.
    EXPECT_EQ(std::vector<std::string>(stand_ins.calls.end() - 2, stand_ins.calls.end()),
              (std::vector<std::string>{"keep 42 record-42", "released"}));
    EXPECT_TRUE(lines_match(logs.entries(),
                            {FIELDS_PRESENT, KESTRUN_ERROR, "ERROR | Could not successfully connect to SUT"}));
}

// A stop during a script: the running instance and each queued notification
// for this machine get a "NOT RUN" run, each with the record written when it
// was queued; other queued texts get neither.
TEST(StandInServices, AStopDuringAScriptKeepsNotRunRunsForItAndForTheQueuedOnes) {
    // One source serves both sides: its token ends the waiting script and tells the handler to
    // stop.
    std::stop_source stop;
    StandIns stand_ins;
    stand_ins.script_waits_for_stop = true;
    stand_ins.stop = stop.get_token();
    const auto params = test::agent_params(0, "http://127.0.0.1:9/api/v2", 4567);
    NotificationHandler handler(params, stand_ins.services(), stop.get_token());
    test::LogCapture logs({"wss_interface"});
    // From here on the handler works on a thread of its own, so the recorded calls may be read
    // only under the mutex until join(). Both callbacks do nothing, as the test judges by the
    // calls and the log.
    handler.start({[](const std::exception&) {}, [](std::exception_ptr) {}});
    handler.post(test::notification(1).dump());
    {
        // Waits until the script of instance 1 is running. If the stop came earlier, that instance
        // would not get the text for a stop during the script. The block ends before the next post
        // so that the lock is free again: noting "queued 2" needs the same mutex.
        std::unique_lock lock(stand_ins.mutex);
        ASSERT_TRUE(stand_ins.changed.wait_for(lock, 10s, [&] {
            return !stand_ins.calls.empty() && stand_ins.calls.back().rfind("run ", 0) == 0;
        }));
    }
    handler.post(test::notification(2).dump());
    auto other_machine = test::notification(3);
    other_machine["automation"]["machine-name"] = "other-pc";
    handler.post(other_machine.dump());
    handler.post(std::string("not a notification"));
    handler.post(test::notification(4).dump());
    // The machine's name written with an escape is still this machine's.
    std::string escaped = test::notification(5).dump();
    // Nine characters are replaced: the seven of the name and its two quotes. The result is the
    // JSON escape for "-", so the machine can be recognised only by its parsed value, not by
    // searching the raw text.
    escaped.replace(escaped.find("\"test-pc\""), 9, "\"test\\u002dpc\"");
    handler.post(escaped);
    // Instance 1 still occupies the handler's thread, so the five texts posted after it are all
    // waiting in the queue when the stop comes.
    stop.request_stop();
    handler.join();

    EXPECT_TRUE(handler.interrupted());
    // Instances 1, 2, 4 and 5. The test must end here on a smaller number, because kept is indexed
    // up to 3 below.
    ASSERT_EQ(stand_ins.kept.size(), 4u);
    const std::vector<std::string> keeps = [&] {
        std::vector<std::string> k;
        for (const auto& call : stand_ins.calls) {
            if (call.rfind("keep ", 0) == 0) {
                k.push_back(call);
            }
        }
        return k;
    }();
    EXPECT_EQ(keeps, (std::vector<std::string>{"keep 1 queued-1", "keep 2 queued-2", "keep 4 queued-4",
                                               "keep 5 queued-5"}));
    std::vector<std::string> queued;
    std::copy_if(stand_ins.calls.begin(), stand_ins.calls.end(), std::back_inserter(queued),
                 [](const std::string& call) { return call.rfind("queued ", 0) == 0; });
    EXPECT_EQ(queued, (std::vector<std::string>{"queued 1", "queued 2", "queued 4", "queued 5"}));
    EXPECT_EQ(stand_ins.kept[0].output, STOPPED_DURING_SCRIPT);
    EXPECT_EQ(stand_ins.kept[1].output, STOPPED_BEFORE_SCRIPT);
    EXPECT_EQ(stand_ins.kept[2].output, STOPPED_BEFORE_SCRIPT);
    EXPECT_EQ(stand_ins.kept[3].output, STOPPED_BEFORE_SCRIPT);
    for (const auto& outcome : stand_ins.kept) {
        EXPECT_EQ(outcome.status, RunStatus::not_run);
    }
    // The running one is kept before its Kestrun session ends.
    const auto kept_1 = std::find(stand_ins.calls.begin(), stand_ins.calls.end(), "keep 1 queued-1");
    EXPECT_LT(kept_1, std::find(stand_ins.calls.begin(), stand_ins.calls.end(), "released"));
    // Unlike the runs, this line names everything left in the queue, in the order of posting: the
    // other machine's instance 3 as well, and "?" for the text that has no ID to read.
    EXPECT_TRUE(logs.contains("Not handled because the agent stopped: instances 2, 3, ?, 4, 5"));
}

// nested(2) is "[[]]". The length is twice the number of levels, so 100000 levels make 200000
// characters.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Deeply nested values from the feed: refused when parsed beyond the bound,
// and cut in every message that shows one.
struct DepthCase {
    std::string name;
    std::string message;
    std::vector<std::string> lines;  // a "*" at the end matches any rest
    // Compared as a prefix, because the message goes on with a shortened form of the value.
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
    for (const auto& test_id : stand_ins.test_ids) {
        EXPECT_LT(test_id.size(), 300u);
    }
}

// Puts "@" at the given place, dumps the form and swaps those three characters, quotes included,
// for the raw value. The deep value is thus inserted as text and never built as a JSON object by
// the test. The value must be valid JSON, and no earlier text in the form may be exactly "@".
std::string with(const std::string& key_path, const std::string& value) {
    auto form = test::notification();
    form[json::json_pointer(key_path)] = "@";
    std::string text = form.dump();
    return text.replace(text.find("\"@\""), 3, value);
}

const std::vector<std::string> REFUSED_AS_TOO_DEEP = {"ERROR | Could not decode incoming message",
                                                      "ERROR | JSON nested deeper than 512 levels"};

// The enclosing objects count as levels too. Under entity_url, nested(511) plus the outer object
// makes 512 and is still parsed, while nested(512) makes 513 and is refused. The cases with 500
// levels stay below the bound at their places: 501 under automation, 502 for the ID and 503 for
// test-id.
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
        DepthCase{"TestId", with("/entity_object/attributes/test-id", nested(500)), {FIELDS_PRESENT}},
        DepthCase{"Automation", with("/automation", nested(500)),
                  {"INFO | Invalid request", "INFO | std::invalid_argument: Automation fields are not a mapping: [[[[*"}}),
    [](const auto& info) { return info.param.name; });

// A case without an expected value must throw std::invalid_argument. Fractions are cut towards
// zero when the ID is a number, so -12.7 gives -12, but the text "1.5" is refused. Texts may have
// blanks around them and one sign directly before the digits, hence " \t-7\n" is -7 and "- 4" is
// refused. The limits are those of 64 bits: 9223372036854775807 passes and one more fails, as text
// and as an unsigned number. true does not count as 1.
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

TEST(KestrunNames, OneRuleForTheSuitePathTheSutAndTheScript) {
    struct Case {
        std::string value;
        bool sendable;
    };
    // Tab, line break, U+007F and U+009F stand for the control characters. U+FFFE and U+FFFF are
    // refused, but U+1FFFE is accepted, in line with XML, which excludes only the first two. The
    // backslashes of a Windows path and letters outside ASCII must get through.
    const std::vector<Case> cases = {
        {"C:\\Suites\\Main.suite", true},
        {"Scripts/\u00e9t\u00e9 \U0001F680", true},
        {"tab\tinside", false},
        {"line\nbreak", false},
        {"delete\x7f", false},
        {"c1 \u009f", false},
        {"quote \"", false},
        {"nonchar \uFFFE", false},
        {"nonchar \uFFFF", false},
        {"beyond the plane \U0001FFFE", true},
    };
    // One field is changed at a time in an otherwise good notification, so the message has to name
    // exactly that field. The try block is used instead of EXPECT_THROW because the text is
    // checked along with the type.
    for (const std::string key : {"suite_path", "SUT-name", "script_name"}) {
        for (const auto& c : cases) {
            auto automation = test::notification()["automation"];
            automation[key] = c.value;
            if (c.sendable) {
                EXPECT_NO_THROW(kestrun_names(automation)) << key << ": " << c.value;
            } else {
                try {
                    kestrun_names(automation);
                    ADD_FAILURE() << key << " accepted: " << c.value;
                } catch (const WSSReqNotValidException& e) {
                    EXPECT_EQ(std::string(e.what()), key + " contains characters that cannot be sent to Kestrun");
                }
            }
        }
    }
    // Names need not be JSON texts: the number 17 is taken as "17", while an array is refused. The
    // second check still has 17 as its suite path, which was just accepted, so the exception can
    // come only from script_name.
    auto automation = test::notification()["automation"];
    automation["suite_path"] = 17;
    EXPECT_EQ(kestrun_names(automation).suite_path, "17");
    automation["script_name"] = json::array();
    EXPECT_THROW(kestrun_names(automation), WSSReqNotValidException);
}

// The host's name may stand in the query or without a scheme, but it has to be complete and in
// lower case: one missing letter at the end or capital letters are refused, and so is an empty
// text.
TEST(SourceCheck, AcceptsTheProductionHostAnywhereInTheUrl) {
    for (const std::string url : {"https://prod.practitest.com/p/1", "https://x.org/?next=prod.practitest.com",
                                  "prod.practitest.com"}) {
        // The double braces build a JSON object with one member, because a list of pairs that
        // begin with a text is read as an object and not as an array.
        EXPECT_NO_THROW(practitest_source_check({{"entity_url", url}})) << url;
    }
    for (const std::string url : {"https://PROD.practitest.com/p/1", "https://prod.practitest.co/", ""}) {
        EXPECT_THROW(practitest_source_check({{"entity_url", url}}), WSSReqNotValidException) << url;
    }
}

}  // namespace
}  // namespace orvane::wss_interface
