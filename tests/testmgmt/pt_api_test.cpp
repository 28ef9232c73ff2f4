/*
 * Exercises the REST client end to end by running it against a local Python HTTP server in its own
 * process, and checks the answer reader and the folder lister directly. A typical test starts a
 * peer with command-line options that fix its answers, builds a client from params(), makes a
 * call, then reads back with next_event() what the peer received. Log lines are captured around
 * the call, because their text and order are part of what is checked. Tests of failures also make
 * sure that neither form of the access token shows up in messages or logs. Waits between attempts
 * are recorded instead of slept, except in the test that interrupts a real one.
 */
#ifndef _WIN32
#include <dirent.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "orvane/json_text.h"
#include "orvane/pt_api.h"
#include "orvane/utf8_path.h"
#include "orvane/utils.h"
#include "net_util.h"
#include "peer_process.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orvane::ParameterSet;
using orvane::RunOutcome;
using orvane::RunStatus;
using orvane::pt_api::ClientOptions;
using orvane::pt_api::IncorrectURLException;
using orvane::pt_api::PractitestClient;
using orvane::pt_api::PractitestClientException;
using orvane::test::closed_port;
using orvane::test::LogCapture;
using orvane::test::PeerProcess;
using orvane::test::python_peer;
using orvane::test::read_file;
using orvane::test::TempDir;

// BASIC_TOKEN is written out by hand, so it has to change together with EMAIL and TOKEN. With a
// stale value, expect_no_token() would search for a string that can no longer occur and would pass
// for nothing.
const std::string EMAIL = "me@example.org";
const std::string TOKEN = "tok-9f8e7d6c5b4a";
// base64 of "me@example.org:tok-9f8e7d6c5b4a"
const std::string BASIC_TOKEN = "bWVAZXhhbXBsZS5vcmc6dG9rLTlmOGU3ZDZjNWI0YQ==";

// Takes the arguments by value because the credentials are appended to them; the const case tables
// that pass their lists in stay as they are. The caller owns the process and must keep it alive
// for as long as the client talks to it.
std::unique_ptr<PeerProcess> rest_peer(std::vector<std::string> args) {
    args.insert(args.end(), {"--user", EMAIL, "--password", TOKEN});
    return std::make_unique<PeerProcess>(python_peer("rest_peer.py", std::move(args)));
}

// The result has no trailing slash, so tests can append a path, or extra slashes, themselves.
std::string url_of(const PeerProcess& peer, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(peer.port());
}

// Takes one line from the peer per call, so requests come out in the order in which they were
// reported and a skipped call would hand an old request to the next check. When no line arrives in
// time the result is a JSON null, which is why some tests ask only for is_object().
ordered_json next_event(PeerProcess& peer, std::chrono::milliseconds timeout = 10s) {
    const auto line = peer.read_line(timeout);
    return line ? ordered_json::parse(*line) : ordered_json();
}

// The default project is the integer 7, which explains "/projects/7/" in the expected paths. A
// ParamValue can also be text, as the "P-7" case shows.
ParameterSet params(const std::string& api_url, orvane::ParamValue project = std::int64_t{7}) {
    ParameterSet p;
    p.set("api_url", api_url);
    p.set("email", EMAIL);
    p.set("accessToken", TOKEN);
    p.set("projectId", std::move(project));
    return p;
}

// Records the waits the client asks for instead of sleeping through them.
struct RecordedWaits {
    std::vector<std::chrono::milliseconds> waits;
    // The returned callback holds a pointer to this object, so the recorder must stay in place and
    // outlive the client that is given the options. The tests therefore declare it before the
    // client.
    ClientOptions options() {
        ClientOptions o;
        // Returning at once makes the client go straight to its next attempt, so a wait of 250
        // seconds costs the test nothing. The stop token is ignored here.
        o.wait = [this](std::chrono::milliseconds wait, const std::stop_token&) { waits.push_back(wait); };
        return o;
    }
};

// Both forms are looked for because Basic authentication sends the credentials in base64, where
// the plain token would not be found.
void expect_no_token(const std::string& text) {
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << text;
    EXPECT_EQ(text.find(BASIC_TOKEN), std::string::npos) << text;
}

void expect_no_token(const LogCapture& log) {
    for (const auto& line : log.lines()) {
        expect_no_token(line);
    }
}

// The two empty members are the results folder and the duration. An upload of this outcome thus
// has no attachments and a run duration of "00:00:00".
RunOutcome not_run(const std::string& output) { return RunOutcome{RunStatus::not_run, output, {}, {}}; }

// Each query runs through a pointer-like callable, so that one loop can check the request and the
// decoded result of all five. In the custom fields case the peer lists A with ID 7, B with "9" and
// A again with 11: the later ID replaces the earlier one while A keeps its first place, and
// numeric and text IDs give the same form of key.
TEST(PractitestClient, QueriesSendAuthenticatedGetsAndDecodeTheAnswer) {
    using Call = std::function<ordered_json(PractitestClient&)>;
    const struct {
        const char* name;
        Call call;
        orvane::ParamValue project;
        std::string answer;
        std::string path;
        ordered_json expected;
    } cases[] = {
        {"projects", [](auto& c) { return ordered_json(c.get_project_list()); }, std::int64_t{7},
         R"({"data": [{"id": 1}]})", "/api/v2/projects.json", {{"data", {{{"id", 1}}}}}},
        {"users", [](auto& c) { return ordered_json(c.get_user_list()); }, std::int64_t{7},
         R"({"data": []})", "/api/v2/users.json", {{"data", ordered_json::array()}}},
        {"tests", [](auto& c) { return ordered_json(c.get_project_tests()); }, std::string("P-7"),
         R"({"n": 3})", "/api/v2/projects/P-7/tests.json", {{"n", 3}}},
        {"one test", [](auto& c) { return ordered_json(c.custom_fields_for_test("55")); }, std::int64_t{7},
         R"({"data": {"attributes": {"custom-fields": {"---f-1": "orvane"}}}})",
         "/api/v2/projects/7/tests/55.json", {{"---f-1", "orvane"}}},
        {"custom fields", [](auto& c) { return c.project_custom_fields(); }, std::int64_t{7},
         R"({"data": [{"id": 7, "attributes": {"name": "A"}}, {"id": "9", "attributes": {"name": "B"}},)"
         R"( {"id": 11, "attributes": {"name": "A"}}]})",
         "/api/v2/projects/7/custom_fields.json", {{"A", "---f-11"}, {"B", "---f-9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer is fixed when the process starts, so each case needs its own peer. Both
        // spellings of the URL then share it.
        auto peer = rest_peer({"--body", c.answer});
        // Leading and trailing slashes of api_url do not change the requests.
        for (const std::string& api_url : {url_of(*peer) + "/api/v2", url_of(*peer) + "/api/v2///"}) {
            PractitestClient client(params(api_url, c.project));
            EXPECT_EQ(client.base_url(), url_of(*peer) + "/api/v2");
            const auto result = c.call(client);
            EXPECT_EQ(result, c.expected);
            // The dumped text shows the members in their stored order, so {"A": ..., "B": ...}
            // must not come out as {"B": ..., "A": ...}.
            EXPECT_EQ(result.dump(), c.expected.dump()) << "member order";
            // Has to be read once in each pass, or the second URL would be checked against the
            // request of the first.
            const auto request = next_event(*peer);
            EXPECT_EQ(request["method"], "GET");
            EXPECT_EQ(request["path"], c.path);
            EXPECT_EQ(request["headers"]["Content-type"], "application/json");
            EXPECT_EQ(request["auth"]["user"], EMAIL);
            EXPECT_EQ(request["auth"]["password_ok"], true);
        }
    }
}

TEST(PractitestClient, BaseUrlLosesEveryLeadingAndTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/api", "https://h/api"},
        {"https://h/api/", "https://h/api"},
        {"//https://h/api///", "https://h/api"},
        {"///", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(PractitestClient(params(in)).base_url(), out) << in;
    }
}

// Builds a full set of parameters and leaves out one at a time, so that a failure can come only
// from the missing name. projectId is not among the names tried.
TEST(PractitestClient, ConstructionNeedsItsParameters) {
    for (const char* missing : {"api_url", "email", "accessToken"}) {
        ParameterSet p;
        for (const auto& [name, value] : params("http://h")) {
            if (name != missing) {
                p.set(name, value);
            }
        }
        EXPECT_THROW(PractitestClient{p}, orvane::MissingParameterError) << missing;
    }
    auto p = params("http://h");
    // A parameter that is present but of the wrong type is a different error from a missing one:
    // an integer URL gives std::invalid_argument.
    p.set("api_url", std::int64_t{5});
    EXPECT_THROW(PractitestClient{p}, std::invalid_argument);
}

// States how a case must end, and is shared by the tables for whole requests and for
// read_answer(). The value client stands for PractitestClientException, incorrect_url for
// IncorrectURLException, invalid for InvalidValueError and transfer for TransferError; result
// means that nothing is thrown.
enum class Kind { client, incorrect_url, invalid, transfer, lookup, result };

struct FailureCase {
    const char* name;
    std::vector<std::string> peer_args;  // empty: no peer
    // A function rather than a string, because the port is known only once the peer runs, which is
    // after the table has been built. It gets a null pointer when the case has no peer, so such
    // cases must not use their argument.
    std::function<std::string(const PeerProcess*)> api_url;
    bool post;
    Kind kind;
    std::string message;  // exact text, or its start when it ends in "..."
    // Leaves out the attachment count that uploads log first. The entries follow the same "..."
    // rule as the message.
    std::vector<std::string> log;
};

// With "Failed to Get project list: ..." the first 28 characters have to match and the rest, which
// depends on the transfer library, is free. A bare "..." compares nothing, so only the token check
// at the end counts. An actual text shorter than the start fails as a mismatch, since substr()
// stops at its end.
void check_message(const std::string& actual, const std::string& expected) {
    if (expected.size() >= 3 && expected.substr(expected.size() - 3) == "...") {
        EXPECT_EQ(actual.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3)) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
    expect_no_token(actual);
}

// The same trouble often has a different kind for a query and for an upload: an address that
// cannot be resolved or reached is a client error for GET but an incorrect URL for POST. The pairs
// of cases pin this down. A success status other than 200 also counts as a failure, as 201 and 204
// show.
TEST(PractitestClient, FailuresMapToTheirKinds) {
    const auto peer_url = [](const PeerProcess* p) { return url_of(*p) + "/api/"; };
    // A DNS label may have at most 63 characters, so a label of 64 cannot be resolved whatever the
    // network or its name server answers.
    const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid";
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string get_op = "Get project list";
    const std::string post_op = "Upload results for test run 12";
    const std::vector<FailureCase> cases = {
        {"GET 401", {"--status", "401"}, peer_url, false, Kind::client,
         "Authentication failed " + get_op + ": " + EMAIL, {}},
        {"POST 401", {"--status", "401"}, peer_url, true, Kind::client,
         "Authentication failed " + post_op + ": " + EMAIL, {}},
        {"GET 500", {"--status", "500", "--body", "server broke"}, peer_url, false, Kind::client,
         "Failed to " + get_op + ": server broke", {"ERROR | Status code = 500"}},
        {"GET 201", {"--status", "201"}, peer_url, false, Kind::client,
         "Failed to " + get_op + R"(: {"data": []})", {"ERROR | Status code = 201"}},
        {"POST 204", {"--status", "204", "--body", ""}, peer_url, true, Kind::client,
         "Failed to " + post_op + ": ", {"ERROR | POST request to ...", "DEBUG | Payload = ...",
                                          "DEBUG | Relevant auth data = " + EMAIL}},
        {"GET unresolvable", {}, [&](auto) { return unresolvable; }, false, Kind::client,
         "Failed to " + get_op + ": ...", {}},
        {"POST unresolvable", {}, [&](auto) { return unresolvable; }, true, Kind::incorrect_url,
         "Failed to " + post_op + ": ...", {}},
        {"GET refused", {}, [&](auto) { return refused; }, false, Kind::client,
         "Failed to " + get_op + ": ...", {}},
        {"POST refused", {}, [&](auto) { return refused; }, true, Kind::incorrect_url,
         "Failed to " + post_op + ": ...", {}},
        {"POST dropped before the answer", {"--drop"}, peer_url, true, Kind::incorrect_url,
         "Failed to " + post_op + ": ...", {}},
        {"GET stalled", {"--stall", "60"}, peer_url, false, Kind::client, "Failed to " + get_op + ": ...", {}},
        {"GET no scheme", {}, [](auto) { return std::string("api.example.org/api/v2"); }, false,
         Kind::invalid, "...", {}},
        {"POST no scheme", {}, [](auto) { return std::string("api.example.org/api/v2"); }, true,
         Kind::invalid, "...", {}},
        {"GET 200 not JSON", {"--non-json"}, peer_url, false, Kind::invalid, "...", {}},
        {"POST 200 not JSON", {"--non-json"}, peer_url, true, Kind::invalid, "...", {}},
        {"POST body broken off", {"--truncate"}, peer_url, true, Kind::transfer, "...", {}},
        {"GET too many redirects", {"--redirect-loop"}, peer_url, false, Kind::transfer, "...", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = c.peer_args.empty() ? nullptr : rest_peer(c.peer_args);
        ClientOptions options;
        // The stalled peer holds its answer for 60 seconds; with this limit the client gives up
        // long before that.
        options.timeouts.stall = 1s;
        PractitestClient client(params(c.api_url(peer.get())), {}, options);
        // Starts after the client is built, so the entries compared below come from the call
        // alone.
        LogCapture log({"pt_api"});
        // The handlers check which type arrived against the expected kind. An exception of some
        // other type leaves the test body, and GoogleTest reports that as a failure too.
        try {
            if (c.post) {
                client.send_test_results(12, not_run("no run"));
            } else {
                client.get_project_list();
            }
            ADD_FAILURE() << "no failure";
        } catch (const PractitestClientException& e) {
            EXPECT_EQ(c.kind, Kind::client) << e.what();
            check_message(e.what(), c.message);
        } catch (const IncorrectURLException& e) {
            EXPECT_EQ(c.kind, Kind::incorrect_url) << e.what();
            check_message(e.what(), c.message);
        } catch (const orvane::http::InvalidValueError& e) {
            EXPECT_EQ(c.kind, Kind::invalid) << e.what();
            check_message(e.what(), c.message);
        } catch (const orvane::http::TransferError& e) {
            EXPECT_EQ(c.kind, Kind::transfer) << e.what();
            check_message(e.what(), c.message);
        }
        auto entries = log.entries();
        // Uploads log the number of attachments before the request is tried, even when the URL has
        // no scheme. The line is checked here once and removed, so that the table need not repeat
        // it.
        if (c.post) {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.front(), "INFO | Number of attachments = 0");
            entries.erase(entries.begin());
        }
        // Has to be an ASSERT: the loop below uses the same index for both lists and would run
        // past the shorter one.
        ASSERT_EQ(entries.size(), c.log.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            check_message(entries[i], c.log[i]);
        }
        expect_no_token(log);
    }
}

// Needs no server, since read_answer() works on a status and a body already received. The status
// decides first: anything but 200 is a client error even with a valid JSON body, and only a 200
// gets as far as the parser, whose failures all become InvalidValueError.
TEST(ReadAnswer, StatusAndBodyGiveTheResultOrTheErrorKind) {
    namespace pt = orvane::pt_api;
    // This is well-formed JSON, 100,000 arrays inside each other, so it can be refused only for
    // its depth and not for its syntax.
    const std::string deep_id = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* name;
        long status;
        std::string body;
        Kind kind;
        std::string message;
    } cases[] = {
        {"200", 200, R"({"data": [1]})", Kind::result, ""},
        {"401 with a body", 401, "denied", Kind::client, "Authentication failed Op: " + EMAIL},
        {"500", 500, "server broke", Kind::client, "Failed to Op: server broke"},
        {"201 with JSON", 201, "{}", Kind::client, "Failed to Op: {}"},
        {"negative status", -1, "x", Kind::client, "Failed to Op: x"},
        {"200 not JSON", 200, "this is not JSON", Kind::invalid, "Answer to Op is not JSON: ..."},
        {"200 empty", 200, "", Kind::invalid, "Answer to Op is not JSON: ..."},
        // The parser throws out_of_range, not parse_error, for these.
        {"200 number beyond a double", 200, "1e400", Kind::invalid, "Answer to Op is not JSON: ..."},
        {"200 member beyond a double", 200, R"({"data": [-9223371e3082036854775807]})", Kind::invalid,
         "Answer to Op is not JSON: ..."},
        // 100,000 levels once overflowed the stack when the ID was written out.
        {"200 nested too deep", 200, R"({"data": [{"id": )" + deep_id + R"(, "attributes": {"name": "A"}}]})",
         Kind::invalid, "Answer to Op is not JSON: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto answer = pt::read_answer(c.status, c.body, "Op", EMAIL);
            EXPECT_EQ(c.kind, Kind::result);
            EXPECT_EQ(answer, nlohmann::json::parse(c.body));
        } catch (const PractitestClientException& e) {
            EXPECT_EQ(c.kind, Kind::client) << e.what();
            check_message(e.what(), c.message);
        } catch (const orvane::http::InvalidValueError& e) {
            EXPECT_EQ(c.kind, Kind::invalid) << e.what();
            check_message(e.what(), c.message);
        }
    }
    // An ID nested as deep as an answer allows is written out whole.
    const std::string id = std::string(orvane::MAX_JSON_DEPTH - 3, '[') + std::string(orvane::MAX_JSON_DEPTH - 3, ']');
    // The outer object, the "data" array and its element already make three levels. With
    // MAX_JSON_DEPTH - 3 levels in the ID, the answer sits exactly on the limit and must still be
    // accepted.
    const auto answer = pt::read_answer(200, R"({"data": [{"id": )" + id + R"(, "attributes": {"name": "A"}}]})", "Op", EMAIL);
    EXPECT_EQ(pt::custom_field_ids(answer), (ordered_json{{"A", "---f-" + id}}));
}

// The answer is valid JSON of the wrong shape: "custom-fields" is absent, and "data" is an object
// where a list of fields is expected. The exceptions of the JSON library reach the caller as they
// are and are not turned into a client error.
TEST(PractitestClient, LookupFailuresOfQueriesPassThrough) {
    auto peer = rest_peer({"--body", R"({"data": {"attributes": {}}})"});
    PractitestClient client(params(url_of(*peer)));
    EXPECT_THROW(client.custom_fields_for_test("3"), nlohmann::json::out_of_range);
    EXPECT_THROW(client.project_custom_fields(), nlohmann::json::exception);
}

// The log gets a shortened copy of the payload while the request keeps the full one. The 200 bytes
// of the file encode to 268 base64 characters; the log shows the first 64 of them, then "...(268
// characters)". The test compares both sides, so shortening the payload in place before sending
// would be noticed.
TEST(PractitestClient, FailedUploadLogsUrlStatusShortenedPayloadAndEmail) {
    auto peer = rest_peer({"--status", "500", "--body", "internal"});
    TempDir dir("orvane-pt");
    const std::string content(200, 'z');
    dir.write("run.log", content);
    PractitestClient client(params(url_of(*peer) + "/api/v2/"));
    LogCapture log({"pt_api"});
    RunOutcome outcome{RunStatus::passed, "ok", dir.path().string(), ordered_json(3)};
    try {
        client.send_test_results(44, outcome);
        ADD_FAILURE() << "no failure";
    } catch (const PractitestClientException& e) {
        EXPECT_STREQ(e.what(), "Failed to Upload results for test run 44: internal");
    }
    const auto encoded = orvane::utils::b64_encode(read_file(dir.path() / "run.log"));
    // Written as text and not built as JSON, so the member order of the logged payload is checked
    // as well. It stops inside the open quotes of content_encoded, where the shortened value
    // follows.
    const std::string body_start =
        R"({"data":{"type":"instances","attributes":{"instance-id":44,"exit-code":0,"run-duration":"00:00:03",)"
        R"("automated-execution-output":"ok"},"files":{"data":[{"filename":"run.log","content_encoded":")";
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "DEBUG | run.log",
                  "INFO | Number of attachments = 1",
                  "ERROR | POST request to " + url_of(*peer) + "/api/v2/projects/7/runs.json failed, status code 500",
                  "DEBUG | Payload = " + body_start + encoded.substr(0, 64) + "...(" +
                      std::to_string(encoded.size()) + R"x( characters)"}]}}})x",
                  "DEBUG | Relevant auth data = " + EMAIL,
              }));
    // The server got the whole content.
    EXPECT_EQ(next_event(*peer)["body"]["data"]["files"]["data"][0]["content_encoded"], encoded);
}

// Sends a folder with a text file, an empty file, binary data, a hidden file and a subfolder. The
// first three become attachments; the hidden file and the content of the subfolder do not.
TEST(PractitestClient, UploadBodyCarriesTheOutcomeAndTheFolderFiles) {
    auto peer = rest_peer({"--body", R"({"data": {"id": "run-1"}})"});
    TempDir dir("orvane-pt");
    dir.write("run.log", "log line\n");
    dir.write("empty.txt", "");
    // The length is given because the data contains a zero byte, at which a plain C string would
    // end. It shows that attachments are handled as binary data.
    dir.write("shot.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    dir.write(".hidden", "secret");
    fs::create_directory(dir.path() / "sub");
    dir.write("sub/inner.txt", "inner");

    std::string output;
    // Each round adds two characters in five bytes, so the output has 300 characters in 750 bytes.
    // The upload keeps 255 characters, not bytes: 127 rounds give 254 characters, and one more
    // two-byte character makes 127 * 5 + 2 = 637 bytes.
    for (int i = 0; i < 150; ++i) {
        output += "\xC3\xA9\xE2\x82\xAC";  // 300 characters of 2 and 3 bytes
    }
    // The fraction of a duration is dropped, so 12.5 seconds are sent as "00:00:12".
    RunOutcome outcome{RunStatus::passed, output, dir.path().string(), ordered_json(12.5)};
    PractitestClient client(params(url_of(*peer)));
    LogCapture log({"pt_api"});
    EXPECT_EQ(client.send_test_results(9001, outcome), nlohmann::json::parse(R"({"data": {"id": "run-1"}})"));

    std::vector<std::string> listed;
    // The file system decides the order of the names, so the expected list is taken from the same
    // function and not written down. That function also returns hidden files, which the upload
    // leaves out and which are therefore filtered here.
    for (const auto& name : orvane::pt_api::files_in_dir(dir.path().string())) {
        if (name[0] != '.') {
            listed.push_back(name);
        }
    }
    ASSERT_EQ(listed.size(), 3u);
    ordered_json files = ordered_json::array();
    std::vector<std::string> expected_log;
    for (const auto& name : listed) {
        files.push_back({{"filename", name},
                         {"content_encoded", orvane::utils::b64_encode(read_file(dir.path() / name))}});
        expected_log.push_back("DEBUG | " + name);
    }
    expected_log.push_back("INFO | Number of attachments = 3");
    const ordered_json expected = {
        {"data",
         {{"type", "instances"},
          {"attributes",
           {{"instance-id", 9001},
            {"exit-code", 0},
            {"run-duration", "00:00:12"},
            {"automated-execution-output", output.substr(0, 127 * 5 + 2)}}},
          {"files", {{"data", files}}}}}};

    // The base URL has no "/api/v2" in this test, so the path starts directly with "/projects".
    const auto request = next_event(*peer);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/projects/7/runs.json");
    EXPECT_EQ(request["headers"]["Content-type"], "application/json");
    EXPECT_EQ(request["body"].dump(), expected.dump());  // member order included
    EXPECT_EQ(log.entries(), expected_log);
}

// The output has 256 characters, 254 letters and two of four bytes each, so the limit of 255 falls
// between the last two. Counting in UTF-16 units, where each of these takes two, would cut the
// first one in half. The file name must arrive unchanged as well.
TEST(PractitestClient, UploadKeepsCharactersBeyondTheBasicPlaneWhole) {
    const std::string rocket = "\xF0\x9F\x9A\x80";  // U+1F680
    auto peer = rest_peer({});
    TempDir dir("orvane-pt");
    dir.write(rocket + " launch.log", rocket);
    const std::string output = std::string(254, 'o') + rocket + rocket;
    PractitestClient client(params(url_of(*peer)));
    client.send_test_results(6, RunOutcome{RunStatus::passed, output, dir.path().string(), ordered_json(1)});

    const auto body = next_event(*peer)["body"];
    EXPECT_EQ(body["data"]["attributes"]["automated-execution-output"],
              std::string(254, 'o') + rocket);
    EXPECT_EQ(body["data"]["files"]["data"],
              ordered_json::parse(R"([{"filename": ")" + rocket + R"( launch.log", "content_encoded": "8J+agA=="}])"));
}

// Only a passed run has exit code 0; failed, not applicable and not run all give 1. Durations
// given as text are sent as they are, while numbers are formatted: 3725.4 is 3600 + 2 * 60 + 5 and
// a fraction, so "01:02:05", and a missing duration is zero. A results folder that does not exist
// counts as one without files. An output of 255 characters is just within the limit and stays
// whole.
TEST(PractitestClient, UploadWithoutFilesAndExitCodesByStatus) {
    auto peer = rest_peer({});
    PractitestClient client(params(url_of(*peer)));
    TempDir dir("orvane-pt");
    const struct {
        RunOutcome outcome;
        int exit_code;
        ordered_json duration;
    } cases[] = {
        {not_run("script_name is not present in custom fields"), 1, "00:00:00"},
        {RunOutcome{RunStatus::failed, "f", (dir.path() / "vanished").string(), ordered_json("00:01:02")}, 1,
         "00:01:02"},
        {RunOutcome{RunStatus::not_applicable, "n", std::string(), ordered_json(7)}, 1, "00:00:07"},
        {RunOutcome{RunStatus::passed, "p", {}, ordered_json(3725.4)}, 0, "01:02:05"},
        {RunOutcome{RunStatus::passed, std::string(255, 'x'), {}, {}}, 0, "00:00:00"},
        {RunOutcome{RunStatus::not_run, "", {}, {}}, 1, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.outcome.status)));
        LogCapture log({"pt_api"});
        // All cases use one peer, so its event has to be read in the same pass to belong to this
        // upload.
        client.send_test_results(5, c.outcome);
        const auto body = next_event(*peer)["body"];
        const auto& attributes = body["data"]["attributes"];
        EXPECT_EQ(attributes["exit-code"], c.exit_code);
        EXPECT_EQ(attributes["run-duration"], c.duration);
        EXPECT_EQ(attributes["automated-execution-output"], c.outcome.output);
        EXPECT_EQ(body["data"]["files"]["data"], ordered_json::array());
        EXPECT_EQ(log.entries(), std::vector<std::string>{"INFO | Number of attachments = 0"});
    }
}

// All attachments are read before the first log entry and before the request, so one bad file
// stops the upload as a whole. The readable a.log leaves no trace either.
TEST(PractitestClient, UnreadableAttachmentFailsTheUploadBeforeAnythingIsSent) {
    auto peer = rest_peer({});
    TempDir dir("orvane-pt");
    dir.write("a.log", "fine");
    const orvane::test::UnreadableFile dangling(dir.path(), "dangling.log");
    PractitestClient client(params(url_of(*peer)));
    LogCapture log({"pt_api"});
    EXPECT_THROW(client.send_test_results(3, RunOutcome{RunStatus::passed, "", dir.path().string(), {}}),
                 std::system_error);
    // Proving that nothing was sent takes a wait, so half a second is spent here on every run.
    EXPECT_EQ(peer->read_line(500ms), std::nullopt) << "a request was sent";
    EXPECT_TRUE(log.entries().empty());
}

TEST(PractitestClient, RateLimitAndMaintenanceAnswersAreSentAgainAfterTheAskedWait) {
    // Writes the current time plus some seconds in the date form that HTTP headers use. It holds
    // whole seconds only, which is one reason why the date case accepts a range.
    const auto in_a_while = [](int s) {
        const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::seconds(s));
        char text[64];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(text);
    };
    using ms = std::chrono::milliseconds;
    // A case without Retry-After falls back on the client's own wait: exactly 30 seconds for 503,
    // something from 1 to 60 for 429. Asking for 0 still gives 1 second, so the client does not
    // send again without a pause. The date is made when the table is built, so a little of its 120
    // seconds has passed on arrival; 118 to 121 is accepted, and the expected log text stops after
    // the first digit.
    const struct {
        const char* name;
        std::vector<std::string> args;
        ms low, high;
        const char* logged;  // start of the INFO line
    } cases[] = {
        {"429 with seconds", {"--sequence", "429", "--retry-after", "42"}, 42s, 42s,
         "INFO | Rate limited by PractiTest (429); sending again in 42 seconds"},
        {"429 with a date", {"--sequence", "429", "--retry-after", in_a_while(120)}, 118s, 121s,
         "INFO | Rate limited by PractiTest (429); sending again in 1"},
        {"429 without", {"--sequence", "429"}, 1s, 60s,
         "INFO | Rate limited by PractiTest (429); sending again in "},
        {"503 without", {"--sequence", "503"}, 30s, 30s,
         "INFO | PractiTest unavailable (503); sending again in 30 seconds"},
        {"503 asking for no wait", {"--sequence", "503", "--retry-after", "0"}, 1s, 1s,
         "INFO | PractiTest unavailable (503); sending again in 1 second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = rest_peer(c.args);
        RecordedWaits waits;
        PractitestClient client(params(url_of(*peer)), {}, waits.options());
        LogCapture log({"pt_api"});
        client.send_test_results(8, not_run("x"));
        ASSERT_EQ(waits.waits.size(), 1u);
        EXPECT_GE(waits.waits[0], c.low);
        EXPECT_LE(waits.waits[0], c.high);
        const auto entries = log.entries();
        // One entry is the attachment count and the other the wait. The count appears once
        // although the request goes out twice, so a retry repeats only the sending.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].rfind(c.logged, 0), 0u) << entries[1];
        const auto first = next_event(*peer);
        const auto second = next_event(*peer);
        EXPECT_EQ(second["method"], "POST");
        EXPECT_EQ(second["body"], first["body"]);
    }
}

// Two waits of 250 seconds make 500; a third would make 750 and pass the 600 allowed, so it is not
// begun. That gives two waits but three requests, and the last answer becomes the error.
TEST(PractitestClient, GivesUpWhenTheWaitsWouldPassTenMinutes) {
    auto peer = rest_peer({"--status", "429", "--retry-after", "250", "--body", "slow down"});
    RecordedWaits waits;
    PractitestClient client(params(url_of(*peer)), {}, waits.options());
    LogCapture log({"pt_api"});
    try {
        client.get_project_list();
        ADD_FAILURE() << "no failure";
    } catch (const PractitestClientException& e) {
        EXPECT_STREQ(e.what(), "Failed to Get project list: slow down");
    }
    EXPECT_EQ(waits.waits, (std::vector<std::chrono::milliseconds>{250s, 250s}));
    EXPECT_EQ(log.entries().back(), "ERROR | Status code = 429");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(next_event(*peer).is_object()) << i;
    }
    // The peer must stay silent now, which shows that no fourth request followed.
    EXPECT_EQ(peer->read_line(300ms), std::nullopt);
}

// The wait asked for is over the limit by itself, so the client gives up on the first answer: no
// wait is recorded and only one request arrives.
TEST(PractitestClient, ARetryAfterDateBeyondTheClockIsTooLongAWait) {
    // Read wrongly, it once made a retry every second until the ten minutes were up.
    auto peer = rest_peer({"--status", "503", "--retry-after", "Wed, 21 Oct 7639 07:28:00 GMT",
                           "--body", "maintenance"});
    RecordedWaits waits;
    PractitestClient client(params(url_of(*peer)), {}, waits.options());
    EXPECT_THROW(client.get_user_list(), PractitestClientException);
    EXPECT_TRUE(waits.waits.empty());
    EXPECT_TRUE(next_event(*peer).is_object());
    EXPECT_EQ(peer->read_line(300ms), std::nullopt);
}

// Uses the real wait, because the recorder would return before a stop could come. The 300 seconds
// asked for are within the ten minutes, so without the stop request the client would sit them out;
// the bound of 10 seconds tells the two apart.
TEST(PractitestClient, StopRequestEndsTheWaitAtOnce) {
    auto peer = rest_peer({"--status", "503", "--retry-after", "300"});
    std::stop_source stop;
    PractitestClient client(params(url_of(*peer)), stop.get_token());
    // Waits for the peer to report the request, then a little longer, so that the stop arrives
    // during the wait and not before the sending. It is declared last and so joined first, while
    // the peer and the stop source it uses still exist.
    std::jthread stopper([&] {
        ASSERT_TRUE(next_event(*peer).is_object());
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.send_test_results(1, not_run("x")), orvane::Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PractitestClient, HttpsNeedsATrustedCertificate) {
    orvane::test::TestCa ca;
    // Makes the test authority the trusted one while this object lives, so it has to stand before
    // both clients. The second peer shows a certificate from outside that trust.
    orvane::test::ScopedCertFile trust(ca.ca_cert());
    auto trusted = rest_peer({"--cert", ca.server_cert(), "--key", ca.server_key()});
    EXPECT_NO_THROW(PractitestClient(params(url_of(*trusted, "https"))).get_user_list());

    auto untrusted = rest_peer({"--cert", ca.untrusted_cert(), "--key", ca.untrusted_key()});
    PractitestClient client(params(url_of(*untrusted, "https")));
    // A refused certificate follows the same split as a refused connection: a client error for the
    // query, an incorrect URL for the upload.
    EXPECT_THROW(client.get_user_list(), PractitestClientException);
    EXPECT_THROW(client.send_test_results(2, not_run("x")), IncorrectURLException);
}

#ifndef _WIN32
// The names readdir gives, in its order: what the file system lists.
std::vector<std::string> raw_listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
    while (dirent* e = readdir(d.get())) {
        // Copied at once, because the next readdir() may overwrite the entry.
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

// Links are judged by their target: the one to a folder is left out, the one to a file is kept,
// and so is the dangling one, which leads to no folder. Hidden files stay in the list. The names
// are compared unsorted, since the order itself is being checked.
TEST(FilesInDir, ListsNonDirectoriesInFileSystemOrder) {
    TempDir dir("orvane-pt-api");
    for (int i = 0; i < 20; ++i) {
        dir.write("f" + std::to_string(i) + ".log", "x");
    }
    dir.write(".hidden", "h");
    fs::create_directory(dir.path() / "sub");
    dir.write("sub/inner.txt", "i");
    fs::create_symlink(dir.path() / "f1.log", dir.path() / "link-to-file");
    fs::create_symlink(dir.path() / "sub", dir.path() / "link-to-dir");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

    std::vector<std::string> expected;
    for (const auto& name : raw_listing(dir.path())) {
        if (name != "sub" && name != "link-to-dir") {
            expected.push_back(name);
        }
    }
    // Twenty log files, the hidden file, the link to a file and the dangling link make 23. The
    // count also guards against an empty raw listing, with which the comparison could pass for
    // nothing.
    ASSERT_EQ(expected.size(), 23u);
    EXPECT_EQ(orvane::pt_api::files_in_dir(dir.path().string()), expected);
}
#endif

// Names in any script come back as UTF-8, also on Windows, where a plain
// path string would be in the ANSI code page; and a folder named so is read.
TEST(FilesInDir, NamesOfAnyScriptAreUtf8) {
    TempDir dir("orvane-pt-api");
    const fs::path folder = dir.path() / orvane::utils::path_from_utf8("résultats ☕");
    fs::create_directory(folder);
    fs::create_directory(folder / "sub");
    const std::vector<std::string> names = {"café.log", "\xF0\x9F\x9A\x80 launch.txt", "ταχύ.png"};
    for (const auto& name : names) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the folder is listed.
        std::ofstream(folder / orvane::utils::path_from_utf8(name)) << "x";
    }
    auto listed = orvane::pt_api::files_in_dir(orvane::utils::utf8_of(folder));
    // The order depends on the file system and does not matter here, so both lists are sorted.
    std::sort(listed.begin(), listed.end());
    auto expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// An empty path, a missing one, a regular file and a dangling link all give an empty list instead
// of an exception, just like a folder without files. Callers therefore cannot tell these cases
// apart. On Windows the link is not created, and its path is simply one more missing name.
TEST(FilesInDir, NeverFails) {
    TempDir dir("orvane-pt-api");
    const auto file = dir.write("plain.txt", "x");
#ifndef _WIN32
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
#endif
    for (const std::string& path : {std::string(), (dir.path() / "missing").string(), file.string(),
                                   (dir.path() / "dangling").string()}) {
        EXPECT_TRUE(orvane::pt_api::files_in_dir(path).empty()) << path;
    }
    fs::create_directory(dir.path() / "empty");
    EXPECT_TRUE(orvane::pt_api::files_in_dir((dir.path() / "empty").string()).empty());
}

}  // namespace
