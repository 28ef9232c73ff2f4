/*
 * Runs the Kestrun client against a Python peer in its own process, and checks the rules that cut
 * a folder from a log file path. Arguments to KestrunPeer choose how the peer answers, and the
 * peer reports the calls it receives as JSON lines, which next_call reads in order and the tests
 * compare with call(). Releasing a client ends its session, so a peer has to outlive its client,
 * and what the release writes is checked through standard error and the captured log. Tests of a
 * refused connection use a closed port instead of a peer.
 */
#include "orvane/kestrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "net_util.h"
#include "orvane/http.h"
#include "orvane/parameter_set.h"
#include "orvane/pt_api.h"
#include "orvane/python_repr.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace orvane::kestrun {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::closed_port;

const std::string REFUSED_REASON =
    "Connection refused by Kestrun (check if Kestrun has started and is on the port specified)";
// Given when the server was reached but answered startsession with a fault, so a bad suite is told
// apart from a server that does not run.
const std::string SUITE_REASON = "Could not start Kestrun session with suite (check suite path)";

// Log lines go to LogCapture only, so standard error shows just what the
// release writes there.
class QuietLogs : public testing::Environment {
public:
    void SetUp() override {
        test::quiet_logs();
        logger();
    }
};
// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] testing::Environment* const quiet_logs =
    testing::AddGlobalTestEnvironment(new QuietLogs);

// Owns the peer process for the length of a test. A client declared after the peer is destroyed
// before it, and a temporary from client() dies at the end of its statement, so the session end
// still finds a running peer.
class KestrunPeer {
public:
    explicit KestrunPeer(std::vector<std::string> args = {})
        : process_(test::python_peer("kestrun_peer.py", std::move(args))) {}

    std::string port() const { return std::to_string(process_.port()); }

    std::unique_ptr<Kestrun> client(std::stop_token stop = {}, bool ssl = false) {
        return std::make_unique<Kestrun>("127.0.0.1", port(), ssl, std::move(stop));
    }

    // The next call the peer received, or {} when none arrives in time.
    json next_call(std::chrono::milliseconds timeout = 10s) {
        const auto line = process_.read_line(timeout);
        // A timeout yields an empty object and not null, because json::value throws on null;
        // received() then gives four nulls, and the comparison fails with a readable difference.
        return line ? json::parse(*line) : json::object();
    }

private:
    test::PeerProcess process_;
};

// The expected form of one call. Path and content type are part of it, so a comparison checks the
// HTTP request along with the method. The inner braces make params an array with the argument as
// its single element.
json call(const std::string& method, const std::string& argument) {
    return {{"method", method},
            {"params", {argument}},
            {"path", "/RPC2"},
            {"content_type", "text/xml"}};
}

// Cuts a peer line down to the fields that call() fills, since the line can carry others, such as
// the call field the stop tests read, and an exact comparison would trip over them.
json received(const json& line) {
    json picked;
    for (const char* key : {"method", "params", "path", "content_type"}) {
        picked[key] = line.value(key, json());
    }
    return picked;
}

// What the release of `client` wrote to standard error.
std::string release_stderr(std::unique_ptr<Kestrun>& client) {
    // Resetting the pointer runs the destructor between the two capture calls. The caller's
    // pointer is empty afterwards. GoogleTest allows one capture of standard error at a time, so
    // these calls must not be nested.
    testing::internal::CaptureStderr();
    client.reset();
    return testing::internal::GetCapturedStderr();
}

// The fallback text matches no type name, so an action that wrongly succeeds shows up as an
// ordinary mismatch.
std::string qualified_name_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return qualified_type_name(e);
    }
    return "no failure";
}

TEST(KestrunUri, PlainOrTlsHostAndPort) {
    // The releases go to a closed port on this machine.
    const auto port = std::to_string(closed_port());
    // Each client is a temporary that tries to end its session as the statement ends, which is why
    // the port has to be one that refuses. An IPv6 address gets brackets, or its colons would run
    // into the port.
    EXPECT_EQ(Kestrun("127.0.0.1", port, false).uri(), "http://127.0.0.1:" + port);
    EXPECT_EQ(Kestrun("localhost", port, true).uri(), "https://localhost:" + port);
    testing::internal::CaptureStderr();  // ::1 may be unreachable here
    EXPECT_EQ(Kestrun("::1", port, false).uri(), "http://[::1]:" + port);
    testing::internal::GetCapturedStderr();
}

// The folder is what stands before the last slash, with trailing slashes removed unless nothing
// else is left: "results//log.txt" is cut to "results//" and then to "results", while "//log.txt"
// keeps "//". A backslash is an ordinary character here.
TEST(DirectoryPart, PosixRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/qa/results/run 1/log.txt", "/home/qa/results/run 1"},
        {"results/log.txt", "results"},
        {"log.txt", ""},
        {"", ""},
        {"/log.txt", "/"},
        {"//log.txt", "//"},
        {"results//log.txt", "results"},
        {"results/", "results"},
        {"C:\\Results\\log.txt", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(directory_part(path, PathRules::posix), expected) << path;
    }
}

// Both slashes separate, and the root of a drive or share keeps its separator. In
// \\server\share\log.txt the share is the root, so the result ends in a backslash; one level
// deeper, under run1, the separator is dropped.
TEST(DirectoryPart, WindowsRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Results\\run1\\log.txt", "C:\\Results\\run1"},
        {"C:/Results/run1/log.txt", "C:/Results/run1"},
        {"C:\\Results/run1\\log.txt", "C:\\Results/run1"},
        {"C:\\log.txt", "C:\\"},
        {"C:log.txt", "C:"},
        {"log.txt", ""},
        {"", ""},
        {"\\log.txt", "\\"},
        {"Results\\\\log.txt", "Results"},
        {"\\\\server\\share\\run1\\log.txt", "\\\\server\\share\\run1"},
        {"\\\\server\\share\\log.txt", "\\\\server\\share\\"},
        {"//server/share/log.txt", "//server/share/"},
        {"\\\\?\\UNC\\server\\share\\run1\\log.txt", "\\\\?\\UNC\\server\\share\\run1"},
        {"\\\\?\\C:\\run1\\log.txt", "\\\\?\\C:\\run1"},
        {"/home/qa/log.txt", "/home/qa"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(directory_part(path, PathRules::windows), expected) << path;
    }
}

// The whole session, over plain HTTP and over HTTPS.
class KestrunSession : public testing::TestWithParam<bool> {};

TEST_P(KestrunSession, SendsEachCallAndBuildsTheOutcome) {
    const bool tls = GetParam();
    // Both stay empty in the plain HTTP run. They are declared at this level, ahead of the peer
    // and the client, so that they outlast both.
    std::unique_ptr<test::TestCa> ca;
    std::unique_ptr<test::ScopedCertFile> trust;
    std::vector<std::string> args;
    const test::TempDir results_dir("kestrun-results");
    const auto& results = results_dir.path();
    args = {"--results-dir", results.string(), "--output", "3 checks passed", "--duration", "75"};
    if (tls) {
        ca = std::make_unique<test::TestCa>();
        trust = std::make_unique<test::ScopedCertFile>(ca->ca_cert());
        args.insert(args.end(), {"--cert", ca->server_cert(), "--key", ca->server_key()});
    }
    KestrunPeer peer(args);
    test::LogCapture logs({"kestrun"});
    auto client = std::make_unique<Kestrun>("localhost", peer.port(), tls);
    EXPECT_EQ(client->uri(), (tls ? "https://localhost:" : "http://localhost:") + peer.port());

    // The braces must arrive untouched: a path used as a format string would fail or lose {main},
    // in the request or in the log line.
    const auto reply = client->connect_to_server("C:/suites/{main} suite");
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(reply.reason);
    EXPECT_EQ(received(peer.next_call()), call("startsession", "C:/suites/{main} suite"));

    EXPECT_TRUE(client->connect_to_sut("SUT one"));
    EXPECT_EQ(received(peer.next_call()), call("execute", "Connect \"SUT one\""));

    const auto outcome = client->execute_script("scripts/login test");
    EXPECT_EQ(received(peer.next_call()),
              call("execute", "runWithNewResults \"scripts/login test\""));
    EXPECT_EQ(outcome.status, RunStatus::passed);
    EXPECT_EQ(outcome.output, "3 checks passed");
    // The path as the server (a Linux peer, also under Wine) reports it.
    EXPECT_EQ(outcome.folder_path, test::peer_path((results / "run-1").string()));
    EXPECT_EQ(outcome.duration, json(75));

    // The release has to come before the log check, since it writes the last expected line.
    EXPECT_EQ(release_stderr(client), "");
    EXPECT_EQ(received(peer.next_call()), call("endsession", ""));
    EXPECT_EQ(logs.entries(),
              (std::vector<std::string>{
                  "DEBUG | Connecting to Kestrun server with suite C:/suites/{main} suite",
                  "DEBUG | Connecting to SUT SUT one",
                  "DEBUG | Executing script \"scripts/login test\"",
                  "DEBUG | " + test::peer_path((results / "run-1").string()),
                  "INFO | Ending session with Kestrun server",
              }));
}

INSTANTIATE_TEST_SUITE_P(Transport, KestrunSession, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// A server does listen here, so the failed handshake must not count as refused; connect_to_server
// would otherwise turn it into a failed reply and hide the certificate problem.
TEST(KestrunTls, RejectsAServerCertificateThatDoesNotVerify) {
    test::TestCa ca;
    test::ScopedCertFile trust(ca.ca_cert());
    KestrunPeer peer({"--cert", ca.untrusted_cert(), "--key", ca.untrusted_key()});
    auto client = std::make_unique<Kestrun>("localhost", peer.port(), true);
    try {
        client->connect_to_server("suite");
        ADD_FAILURE() << "an unverified server was accepted";
    } catch (const http::ConnectionError& e) {
        EXPECT_FALSE(e.refused());
    }
    EXPECT_NE(release_stderr(client), "");
}

TEST(KestrunDuration, KeepsTheTypeTheServerSent) {
    const std::vector<std::pair<std::vector<std::string>, json>> cases = {
        {{"--duration", "12"}, 12},
        {{"--duration", "12.0"}, 12.0},
        {{"--duration", "0.25"}, 0.25},
        {{"--duration-string", "12"}, "12"},
        {{"--duration-string", "00:01:02"}, "00:01:02"},
    };
    for (const auto& [args, expected] : cases) {
        KestrunPeer peer(args);
        const auto outcome = peer.client()->execute_script("s");
        ASSERT_TRUE(outcome.duration) << args.back();
        EXPECT_EQ(*outcome.duration, expected) << args.back();
        // json compares 12 and 12.0 as equal, so the type is checked separately to see that an
        // integer stays an integer and a double a double.
        EXPECT_EQ(outcome.duration->type(), expected.type()) << args.back();
    }
}

// The same fault ends differently by operation: the session start returns a failed reply, the SUT
// connection returns false, the run gives a not_run outcome with the fault text as output, and
// close throws. The peer names the two uses of execute "connect" and "run", so one can fail
// without the other.
TEST(KestrunFault, EachCallAsItsOperationSays) {
    // A fault string with a quote, so the text needs the other quotes.
    const std::vector<std::string> fault = {"--fault-code", "7", "--fault-string", "can't open"};
    const std::string text = "<Fault 7: \"can't open\">";
    auto with = [&](const char* call) {
        auto args = fault;
        args.insert(args.end(), {"--fault-on", call});
        return args;
    };
    {
        KestrunPeer peer(with("startsession"));
        const auto reply = peer.client()->connect_to_server("suite");
        EXPECT_FALSE(reply.success);
        EXPECT_EQ(reply.reason, SUITE_REASON);
    }
    {
        KestrunPeer peer(with("connect"));
        EXPECT_FALSE(peer.client()->connect_to_sut("SUT"));
    }
    {
        KestrunPeer peer(with("run"));
        test::LogCapture logs({"kestrun"});
        const auto outcome = peer.client()->execute_script("s");
        EXPECT_EQ(outcome.status, RunStatus::not_run);
        EXPECT_EQ(outcome.output, text);
        EXPECT_FALSE(outcome.folder_path);
        EXPECT_FALSE(outcome.duration);
        EXPECT_EQ(logs.entries().at(1), "DEBUG | " + text);
    }
    {
        KestrunPeer peer(with("endsession"));
        auto client = peer.client();
        try {
            client->close();
            ADD_FAILURE() << "close ignored the fault";
        } catch (const FaultException& e) {
            EXPECT_EQ(e.what(), text);
            EXPECT_EQ(e.code(), 7);
        }
        // close threw, yet the release reports the fault too, with the qualified type name in
        // front, because a destructor has no caller to pass it to.
        const auto written = release_stderr(client);
        EXPECT_NE(written.find("kestrun.FaultException: " + text), std::string::npos) << written;
    }
}

TEST(KestrunUnicode, CallsAndAnswersCarryCharactersBeyondTheBasicPlane) {
    const std::string rocket = "\xF0\x9F\x9A\x80";  // U+1F680
    const std::string grin = "\xF0\x9F\x98\x80";    // U+1F600
    // A 4-byte character as the 255th, where the upload cuts the output.
    const std::string output = std::string(254, 'o') + rocket + " done " + grin;
    const std::string logfile = "/results/" + rocket + " run/log " + rocket + ".txt";
    KestrunPeer peer({"--output", output, "--logfile", logfile});
    auto client = peer.client();

    // A carriage return reaches the server as one, not as a line feed.
    EXPECT_TRUE(client->connect_to_server("suites/" + rocket + "\r\n").success);
    EXPECT_EQ(received(peer.next_call()), call("startsession", "suites/" + rocket + "\r\n"));
    EXPECT_TRUE(client->connect_to_sut("SUT " + grin));
    EXPECT_EQ(received(peer.next_call()), call("execute", "Connect \"SUT " + grin + "\""));
    const auto outcome = client->execute_script(rocket + " launch");
    EXPECT_EQ(received(peer.next_call()),
              call("execute", "runWithNewResults \"" + rocket + " launch\""));
    EXPECT_EQ(outcome.output, output);
    EXPECT_EQ(outcome.folder_path, "/results/" + rocket + " run");

    KestrunPeer faulting({"--fault-on", "run", "--fault-string", "no " + rocket + " here"});
    EXPECT_EQ(faulting.client()->execute_script("s").output, "<Fault 4: 'no " + rocket + " here'>");
}

TEST(KestrunControlCharacters, ReachTheOutcomeAndTheUploadBodyExactly) {
    using namespace std::string_literals;
    const std::string output = "\x1b[31mred\x1b[0m plain\0after NUL\x0cnext page\x08"s;
    const test::TempDir results("kestrun-results");
    // Passed as JSON because a command line argument cannot hold a NUL; dump() writes the control
    // characters as escapes.
    KestrunPeer kestrun({"--output-json", json(output).dump(), "--logfile",
                         (results.path() / "log.txt").string()});
    const auto outcome = kestrun.client()->execute_script("s");
    EXPECT_EQ(outcome.output, output);

    // Python's json module refuses a raw control character in a string.
    test::PeerProcess rest(test::python_peer("rest_peer.py", {}));
    ParameterSet params;
    params.set("api_url", "http://127.0.0.1:" + std::to_string(rest.port()));
    params.set("email", std::string("me@example.org"));
    params.set("accessToken", std::string("tok-123"));
    params.set("projectId", std::int64_t{7});
    // The outcome decoded above is uploaded as it is, so the check that follows covers the way
    // from the server's answer to the request body.
    pt_api::PractitestClient(params).send_test_results(5, outcome);
    const auto line = rest.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["body"]["data"]["attributes"]["automated-execution-output"], output)
        << *line;
}

TEST(KestrunTextKeptExactly, CarriageReturnsAndNonCharactersFromPythonsServer) {
    using namespace std::string_literals;
    const std::string u_fffe = "\xEF\xBF\xBE";
    const std::string u_ffff = "\xEF\xBF\xBF";
    const std::string escape = "\xF4\x8F\xBF\xBD";  // U+10FFFD, what the reader escapes with
    // The last case puts the reader's escape character into the text itself, next to real control
    // characters: one that was already in the answer must not be mistaken for one the reader
    // added.
    for (const std::string& output :
         {"line 1\r\nline 2"s, "\r"s, "a\rb\r\r\n\n\r"s, u_fffe + "x" + u_ffff,
          "\x1b[0m\r" + u_ffff + escape + "M\0"s + escape}) {
        SCOPED_TRACE(xmlrpc::python_repr(output));
        KestrunPeer peer({"--output-json", json(output).dump()});
        EXPECT_EQ(peer.client()->execute_script("s").output, output);
    }
    KestrunPeer faulting({"--fault-on", "run", "--fault-string", "no\r\nsuite\r" + u_fffe});
    EXPECT_EQ(faulting.client()->execute_script("s").output,
              "<Fault 4: 'no\\r\\nsuite\\r\\ufffe'>");
}

TEST(KestrunMalformed, AnswersThatBrokeTheOldParserReachTheCallerAsMalformed) {
    for (const char* name : {"i8-e0.xml", "i8-x.xml", "i8-20-digits.xml", "entity-expansion.xml"}) {
        SCOPED_TRACE(name);
        // The peer sends the file's bytes as its answer. The decoder tests read the same files and
        // check the reason for each refusal; here the exception type is what matters.
        KestrunPeer peer({"--raw-answer", std::string(ORVANE_XMLRPC_CORPUS) + "/" + name});
        auto client = peer.client();
        EXPECT_EQ(qualified_name_of([&] { client->execute_script("s"); }),
                  "kestrun.MalformedAnswerException");
    }
}

TEST(KestrunRefused, OnlyTheSessionStartAndTheReleaseTakeItQuietly) {
    const auto port = std::to_string(closed_port());
    test::LogCapture logs({"kestrun"});
    auto client = std::make_unique<Kestrun>("127.0.0.1", port, false);

    const auto reply = client->connect_to_server("suite");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.reason, REFUSED_REASON);

    const std::vector<std::pair<const char*, std::function<void()>>> reaching = {
        {"connect_to_sut", [&] { client->connect_to_sut("SUT"); }},
        {"execute_script", [&] { client->execute_script("s"); }},
        {"close", [&] { client->close(); }},
    };
    for (const auto& [name, action] : reaching) {
        try {
            action();
            ADD_FAILURE() << name << " took a refused connection as success";
        } catch (const http::ConnectionError& e) {
            EXPECT_TRUE(e.refused()) << name << ": " << e.what();
        }
    }

    // The calls above logged lines of their own; clearing them leaves those of the release, which
    // logs the session end but takes the refusal silently.
    logs.clear();
    EXPECT_EQ(release_stderr(client), "");
    EXPECT_EQ(logs.entries(),
              std::vector<std::string>{"INFO | Ending session with Kestrun server"});
}

TEST(KestrunOtherFailures, ReachEveryCallerAndTheReleaseWritesThem) {
    struct Case {
        std::vector<std::string> peer_args;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {{"--http-500"}, "kestrun.HTTPStatusException"},
        {{"--malformed"}, "kestrun.MalformedAnswerException"},
        {{"--drop"}, "http.ConnectionError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer_args.front());
        KestrunPeer peer(c.peer_args);
        auto client = peer.client();
        // Here connect_to_server throws too, unlike for a refused connection or a fault, which it
        // turns into a reply.
        EXPECT_EQ(qualified_name_of([&] { client->connect_to_server("suite"); }), c.kind);
        EXPECT_EQ(qualified_name_of([&] { client->connect_to_sut("SUT"); }), c.kind);
        EXPECT_EQ(qualified_name_of([&] { client->execute_script("s"); }), c.kind);
        EXPECT_EQ(qualified_name_of([&] { client->close(); }), c.kind);
        const auto written = release_stderr(client);
        EXPECT_NE(written.find(c.kind + ": "), std::string::npos) << written;
    }
}

TEST(KestrunUnsafeArgument, IsRefusedBeforeAnythingIsSent) {
    // Sending would meet a refused connection instead.
    Kestrun client("127.0.0.1", std::to_string(closed_port()), false);
    // A double quote would end the name early inside the quoted command, and the others hold
    // control characters. The length 4 keeps the NUL as part of the string.
    for (const std::string& name :
         std::vector<std::string>{"SUT\" other", "SUT\nother", std::string("SUT\0", 4), "x\x7f"}) {
        EXPECT_EQ(qualified_name_of([&] { client.connect_to_sut(name); }),
                  "kestrun.UnsafeArgumentException");
        EXPECT_EQ(qualified_name_of([&] { client.execute_script(name); }),
                  "kestrun.UnsafeArgumentException");
    }
}

TEST(KestrunOtherFailures, AStatusOtherThan200IsAFailure) {
    // Only the run is refused with a status; the session still starts.
    KestrunPeer peer({"--http-500", "run"});
    auto client = peer.client();
    EXPECT_TRUE(client->connect_to_server("suite").success);
    try {
        client->execute_script("s");
        ADD_FAILURE() << "HTTP 500 taken as an answer";
    } catch (const HTTPStatusException& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(std::string(e.what()).find("500"), std::string::npos);
    }
}

TEST(KestrunOtherFailures, ARunAnswerWithoutOutputGivesNoOutcome) {
    KestrunPeer peer({"--omit", "Output"});
    test::LogCapture logs({"kestrun"});
    try {
        // The temporary client is destroyed while the exception unwinds, before the handler runs,
        // so its closing line is in the log by the time the entries are read.
        peer.client()->execute_script("s");
        ADD_FAILURE() << "an outcome without Output";
    } catch (const MalformedAnswerException& e) {
        EXPECT_NE(std::string(e.what()).find("'Output'"), std::string::npos) << e.what();
    }
    // The folder line comes only with an outcome.
    EXPECT_EQ(logs.entries(), (std::vector<std::string>{
                                  "DEBUG | Executing script \"s\"",
                                  "INFO | Ending session with Kestrun server",
                              }));
}

TEST(KestrunStop, EndsALongRunWithinASecondAndStillEndsTheSession) {
    KestrunPeer peer({"--delay", "120"});
    std::stop_source stop;
    auto client = peer.client(stop.get_token());
    // execute_script blocks until the peer answers, so it runs on a second thread while this one
    // watches the peer and asks for the stop.
    auto run = std::async(std::launch::async, [&] { return client->execute_script("long"); });
    // A failed assertion returns early, and the future from std::async waits in its destructor for
    // the run to finish. This guard is declared after the future, is therefore destroyed first,
    // and asks for the stop, so the wait does not last the whole 120 second delay.
    struct StopOnExit {
        std::stop_source& source;
        ~StopOnExit() { source.request_stop(); }
    } stop_on_exit{stop};
    // Waiting for the peer's line makes sure the run is under way, so the stop interrupts a
    // waiting call and not one that has yet to start.
    ASSERT_EQ(peer.next_call().value("call", ""), "run");

    const auto requested = Clock::now();
    stop.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - requested, 2s);  // polled once a second; slack for a loaded machine
    EXPECT_THROW(run.get(), Interrupted);

    // The stop is still in force, yet the session end is sent and answered: a stop limits how long
    // the release waits, it does not skip the call.
    EXPECT_EQ(release_stderr(client), "");
    EXPECT_EQ(received(peer.next_call()), call("endsession", ""));
}

TEST(KestrunStop, CutsAnUnansweredSessionEndShortAfterTheGrace) {
    KestrunPeer peer({"--hang", "endsession"});
    std::stop_source stop;
    auto client = peer.client(stop.get_token());
    stop.request_stop();

    const auto start = Clock::now();
    const auto written = release_stderr(client);
    const auto took = Clock::now() - start;
    // The lower bound shows that a stop made beforehand still leaves the server the grace to
    // answer, less 100 ms of tolerance; the upper bound shows that the wait ends.
    EXPECT_GE(took, Kestrun::CLOSE_GRACE - 100ms);
    EXPECT_LT(took, Kestrun::CLOSE_GRACE + 2s);
    EXPECT_NE(written, "");
    EXPECT_EQ(peer.next_call().value("call", ""), "endsession");
}

// The stop comes while the session end already waits for its answer.
TEST(KestrunStop, CutsASessionEndShortThatTheStopFindsWaiting) {
    KestrunPeer peer({"--hang", "endsession"});
    std::stop_source stop;
    auto client = peer.client(stop.get_token());
    // The release blocks in its wait, so it needs its own thread; this one leaves client alone
    // until the future is ready.
    auto release = std::async(std::launch::async, [&client] { client.reset(); });
    ASSERT_EQ(peer.next_call().value("call", ""), "endsession");

    const auto requested = Clock::now();
    stop.request_stop();
    ASSERT_EQ(release.wait_for(10s), std::future_status::ready);
    const auto took = Clock::now() - requested;
    EXPECT_GE(took, Kestrun::CLOSE_GRACE - 100ms);
    EXPECT_LT(took, Kestrun::CLOSE_GRACE + 2s);
}

}  // namespace
}  // namespace orvane::kestrun
