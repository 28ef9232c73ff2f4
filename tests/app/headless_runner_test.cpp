/*
 * Checks how a job runs without its dialog, from the command line to the exit status. Arguments
 * are parsed into options, a YAML layout is read into a description of inputs, the overrides are
 * written into that description, and its texts are then converted into the typed parameters handed
 * to the job. Most tests take this path up to the step they check, and start from a fresh
 * description because overrides change it in place. Texts that may be secret are followed through
 * the error messages, where they must not appear. The last tests run jobs and look at how their
 * result, exception or stop becomes a status.
 */
#include "orvane/headless_runner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "orvane/logging.h"
#include "temp_dir.h"

namespace orvane::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::TempDir;

// Ten rows, six of which name a parameter; the others only show something and must not turn into
// inputs. Token, TLS and folder have no default, so they show what an input starts with.
const char* const ALL_ROWS = R"(title: Runner
fn-path: jobs.job
layout:
  - type: logo
  - type: text
    text: shown only
  - type: input-field
    label: Port
    parameter-type: int
    parameter-name: port
    default: 8080
  - type: input-field
    label: Token
    parameter-name: token
    hidden: true
  - type: check-box
    label: TLS
    parameter-name: tls
  - type: file-input
    label: File
    parameter-name: file
    default: a.txt
  - type: multiple-file-input
    label: Files
    parameter-name: files
    default: '"a", "b"'
  - type: folder-input
    label: Folder
    parameter-name: folder
  - type: log
  - type: start-quit-buttons
)";

// The message of the error of type E that `f` throws; a test failure when none.
template <class E, class F>
std::string error_of(F f) {
    // Only E is caught: an error of another type leaves the function and fails the test by itself.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // ADD_FAILURE records the failure and carries on, which a function that returns a value needs;
    // FAIL would return without one.
    ADD_FAILURE() << "no error";
    return {};
}

const fs::path RESOURCES = fs::path(ORVANE_SOURCE_DIR) / "resources";

// The layout file belongs to a folder local to this call, so the description returned has to hold
// all that later steps need.
JobDescription description_of(const std::string& layout) {
    TempDir dir("runner-test");
    return read_job_description(dir.write("ui-layout.yaml", layout), RESOURCES);
}

std::string text_of(const ParameterSet& params, const std::string& name) {
    return to_text(params.at(name));
}

// The inputs come in the order of their rows. std::get throws when a value has another type, so
// the checks below cover the conversion as well as the value.
TEST(ReadJobDescription, BindsEveryInputRowWithItsDefault) {
    const JobDescription job_description = description_of(ALL_ROWS);
    EXPECT_EQ(job_description.function_path, "jobs.job");
    std::vector<std::string> names;
    for (const auto& input : job_description.inputs) {
        names.push_back(input.param);
    }
    EXPECT_THAT(names, ElementsAre("port", "token", "tls", "file", "files", "folder"));
    EXPECT_TRUE(job_description.inputs[1].hidden);

    const ParameterSet params = convert_inputs(job_description);
    EXPECT_EQ(std::get<std::int64_t>(params.at("port")), 8080);
    EXPECT_EQ(std::get<std::string>(params.at("token")), "");
    EXPECT_EQ(std::get<bool>(params.at("tls")), false);  // check boxes start unchecked
    EXPECT_EQ(std::get<std::string>(params.at("file")), "a.txt");
    // The default is written without brackets and is still read as a list of two paths.
    EXPECT_EQ(text_of(params, "files"), R"(["a","b"])");
    EXPECT_EQ(std::get<std::string>(params.at("folder")), "");
}

TEST(ReadJobDescription, TheLayoutIsCheckedAsTheDialogChecksIt) {
    TempDir dir("runner-test");
    // The folder "sub" does not exist, yet the message shows the path with "sub/.." resolved. That
    // is done on the text of the path, not by looking it up on disk.
    EXPECT_EQ(error_of<ui::OrvaneUIException>(
                  [&] { read_job_description(dir.path() / "sub" / ".." / "none.yaml", RESOURCES); }),
              "No config YAML file found at " + (dir.path() / "none.yaml").string());
    // Rows that only show something are checked too, though nothing shows them.
    EXPECT_EQ(error_of<ui::OrvaneUIException>([&] {
                  description_of("title: t\nfn-path: a.b\nlayout:\n  - {type: logo, image-path: /no/such.png}\n");
              }),
              "No image file found at " + ui::absolute_normal("/no/such.png").string());
}

// An override is split at its first equal sign: "a=b=c" gives the name a and the value "b=c". A
// repeated layout or log file replaces the earlier one, while overrides are all kept, in the order
// given.
TEST(ParseArguments, OptionsInBothFormsAndValuesWithEqualSigns) {
    TempDir dir("runner-test");
    // The value ends in an equal sign and a Windows line break: the first has to stay and the
    // second has to go.
    const fs::path token = dir.write("token", "s3cret=\r\n");
    const Options options = parse_arguments(
        {"--layout", "first.yaml", "--set", "a=b=c", "--set=empty=", "--layout=second.yaml",
         "--set-file", "tok=" + token.string(), "--log-file", "a.log", "--log-file=b.log"},
        "default.yaml");
    EXPECT_FALSE(options.help);
    EXPECT_EQ(options.layout, "second.yaml");
    EXPECT_EQ(options.log_file, "b.log");
    ASSERT_EQ(options.overrides.size(), 3u);
    EXPECT_EQ(options.overrides[0].name, "a");
    EXPECT_EQ(options.overrides[0].value, "b=c");
    EXPECT_EQ(options.overrides[1].name, "empty");
    EXPECT_EQ(options.overrides[1].value, "");
    EXPECT_EQ(options.overrides[2].value, "s3cret=");
    EXPECT_EQ(options.overrides[2].source, Override::Source::file);

    EXPECT_EQ(parse_arguments({}, "default.yaml").layout, "default.yaml");
    EXPECT_EQ(parse_arguments({}, "default.yaml").log_file, "");
    // Help wins even though "--set x" alone would be a usage error.
    EXPECT_TRUE(parse_arguments({"--help", "--set", "x"}, "d").help);
}

// The state folder: the option, then systemd's folder, then the test
// setting, then the XDG default.
TEST(StateDir, TheOptionThenSystemdThenTheTestSettingThenXdg) {
    // The value is copied because the pointer from getenv may become invalid once the variable is
    // set again. The optional keeps an unset variable apart from an empty one.
    const auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    // A variable that was not set is removed again rather than left empty, so later tests find the
    // environment as it was.
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    };
    const auto systemd = saved("STATE_DIRECTORY");
    const auto test = saved("ORVANE_STATE_DIR");
    const auto xdg = saved("XDG_STATE_HOME");
    const auto home = saved("HOME");
    const auto local = saved("LOCALAPPDATA");
#ifdef _WIN32
    // Windows: the user's local application data, whatever HOME and XDG say.
    unsetenv("STATE_DIRECTORY");
    unsetenv("ORVANE_STATE_DIR");
    // Set only to show that it has no effect here: the expected folder comes from LOCALAPPDATA.
    setenv("XDG_STATE_HOME", "C:\\xdg", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local", 1);
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), fs::path("C:\\Users\\u\\AppData\\Local\\orvane-agent"));
    setenv("ORVANE_STATE_DIR", "C:\\test-state", 1);
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), fs::path("C:\\test-state"));
    EXPECT_EQ(runner_state_dir(parse_arguments({"--state-dir=D:\\agent"}, "d")), fs::path("D:\\agent"));
#else
    // All sources are set at first, and each step takes the strongest one away to reveal the next.
    // systemd separates several folders with colons, and the first of them is used.
    setenv("STATE_DIRECTORY", "/var/lib/orvane-agent:/var/lib/other", 1);
    setenv("ORVANE_STATE_DIR", "/tmp/test-state", 1);
    setenv("XDG_STATE_HOME", "/home/u/.state", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(runner_state_dir(parse_arguments({"--state-dir=/srv/agent"}, "d")), "/srv/agent");
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), "/var/lib/orvane-agent");
    unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), "/tmp/test-state");
    unsetenv("ORVANE_STATE_DIR");
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), "/home/u/.state/orvane-agent");
    // A relative path is not accepted here, so the default below HOME is used instead.
    setenv("XDG_STATE_HOME", "relative", 1);
    EXPECT_EQ(runner_state_dir(parse_arguments({}, "d")), "/home/u/.local/state/orvane-agent");
#endif
    // The checks above are EXPECT and not ASSERT, so a failing one does not skip these lines and
    // leave the changed variables to later tests.
    restore("LOCALAPPDATA", local);
    restore("STATE_DIRECTORY", systemd);
    restore("ORVANE_STATE_DIR", test);
    restore("XDG_STATE_HOME", xdg);
    restore("HOME", home);
}

TEST(ParseArguments, SetFileRemovesExactlyOneTrailingLineBreak) {
    TempDir dir("runner-test");
    // "tok\n\n" loses just one of its two line breaks, and "\r\n" counts as one. Spaces are part
    // of the value, and an empty file gives an empty value.
    const struct {
        const char* content;
        const char* value;
    } cases[] = {
        {"tok\n", "tok"}, {"tok\r\n", "tok"}, {"tok\n\n", "tok\n"}, {"tok", "tok"},
        {" tok \n", " tok "}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const fs::path file = dir.write("value", c.content);
        const Options options = parse_arguments({"--set-file", "v=" + file.string()}, "d");
        EXPECT_EQ(options.overrides.at(0).value, c.value);
    }
}

TEST(ParseArguments, BadCommandLinesAreUsageErrorsThatNeverQuoteTheArgument) {
    TempDir dir("runner-test");
    // "s3cret" stands where a slip could put a real value: with no equal sign, with no name before
    // it, or in place of a path. Each message has to explain the mistake without repeating that
    // text.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--set"}, "--set needs an argument"},
        {{"--set", "s3cret"}, "--set takes NAME=VALUE"},
        {{"--set", "=s3cret"}, "no name before the '='"},
        {{"--set-file", "s3cret"}, "--set-file takes NAME=PATH"},
        {{"--set-file", "x=" + (dir.path() / "none").string()}, "cannot read"},
        {{"--set-file", "x=" + dir.path().string()}, "is a directory"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"stray"}, "unexpected argument stray"},
        {{"--layout"}, "--layout needs an argument"},
        {{"--log-file"}, "--log-file needs an argument"},
        {{"--log-file="}, "--log-file needs a path"},
        {{"--state-dir"}, "--state-dir needs an argument"},
        {{"--state-dir="}, "--state-dir needs a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(error_of<UsageError>([&] { parse_arguments(c.args, "d"); }),
                    AllOf(HasSubstr(c.message), Not(HasSubstr("s3cret"))));
    }
}

// Builds an override as the parser would. The source matters beyond the wording: text that came
// from a file is kept out of error messages.
Override set(std::string name, std::string value,
             Override::Source source = Override::Source::command_line) {
    Override o;
    o.name = std::move(name);
    o.value = std::move(value);
    o.source = source;
    return o;
}

TEST(ApplyOverrides, CheckBoxesTakeTheBooleanWordsInAnyCase) {
    const struct {
        const char* word;
        bool checked;
    } words[] = {{"true", true}, {"TRUE", true}, {"1", true},  {"yes", true},  {"On", true},
                 {"false", false}, {"0", false}, {"No", false}, {"OFF", false}};
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        // A new description for each word, so that a box checked by the word before cannot make
        // this one pass.
        JobDescription job_description = description_of(ALL_ROWS);
        apply_overrides(job_description, {set("tls", w.word)});
        EXPECT_EQ(std::get<bool>(convert_inputs(job_description).at("tls")), w.checked);
    }
    // The word has to match as a whole: " true" is not trimmed, and "2" is not taken for true
    // although "1" is.
    for (const char* bad : {"", "maybe", "2", "truee", " true"}) {
        SCOPED_TRACE(bad);
        JobDescription job_description = description_of(ALL_ROWS);
        EXPECT_THROW(apply_overrides(job_description, {set("tls", bad)}), UsageError);
    }
}

TEST(ApplyOverrides, UnknownNameListsTheInputsAndTheLastOverrideWins) {
    JobDescription job_description = description_of(ALL_ROWS);
    // The misspelt name is answered with the names the layout has, in row order. The message
    // starts with the option that was used, so a value from a file is reported under --set-file.
    EXPECT_EQ(error_of<UsageError>([&] { apply_overrides(job_description, {set("prot", "1")}); }),
              "--set prot: the layout has no input named prot; its inputs are: port, token, "
              "tls, file, files, folder");
    EXPECT_THAT(error_of<UsageError>([&] {
                    apply_overrides(job_description, {set("prot", "s3cret", Override::Source::file)});
                }),
                AllOf(HasSubstr("--set-file prot: "), Not(HasSubstr("s3cret"))));
    // Both overrides are applied in turn, so the second one overwrites the first.
    apply_overrides(job_description, {set("port", "1"), set("port", "2")});
    EXPECT_EQ(std::get<std::int64_t>(convert_inputs(job_description).at("port")), 2);
}

// Two rows share the name n, and the later one supplies the parameter. If an override reached only
// the first row, the int row would still give 5 instead of 7.
TEST(ApplyOverrides, ReachesEveryRowOfTheNameSoTheLaterRowStillDecides) {
    JobDescription job_description = description_of(R"(title: t
fn-path: a.b
layout:
  - {type: input-field, label: a, parameter-name: n, default: first}
  - {type: input-field, label: b, parameter-name: n, parameter-type: int, default: 5}
)");
    EXPECT_EQ(std::get<std::int64_t>(convert_inputs(job_description).at("n")), 5);
    apply_overrides(job_description, {set("n", "7")});
    EXPECT_EQ(std::get<std::int64_t>(convert_inputs(job_description).at("n")), 7);
    // The text is accepted when it is applied and refused only when it is converted, because the
    // types are checked in convert_inputs.
    apply_overrides(job_description, {set("n", "text")});
    EXPECT_THROW(convert_inputs(job_description), UsageError);
}

TEST(ConvertInputs, TheFirstFailureNamesItsInputAndHidesSecrets) {
    // `shown` has to be in the message and `hidden` must not be. In the first case both port and
    // files are wrong: port comes first in the layout, so it alone is reported, and the value
    // "bare" stays out.
    const struct {
        std::vector<Override> overrides;
        const char* shown;
        const char* hidden;
    } cases[] = {
        {{set("port", "eighty"), set("files", "bare")}, "port: invalid literal for int: 'eighty'",
         "bare"},
        {{set("files", "bare")}, "files: invalid JSON list", "port"},
        {{set("port", "s3cret", Override::Source::file)},
         "port: the value is not valid for this input (its text is not shown)", "s3cret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        JobDescription job_description = description_of(ALL_ROWS);
        apply_overrides(job_description, c.overrides);
        EXPECT_THAT(error_of<UsageError>([&] { convert_inputs(job_description); }),
                    AllOf(HasSubstr("Error parsing inputs: "), HasSubstr(c.shown),
                          Not(HasSubstr(c.hidden))));
    }

    // A hidden field's text stays out even when it was typed on the command line.
    JobDescription job_description = description_of(R"(title: t
fn-path: a.b
layout:
  - {type: input-field, label: k, parameter-name: key, parameter-type: int, hidden: true}
)");
    apply_overrides(job_description, {set("key", "s3cret")});
    EXPECT_THAT(error_of<UsageError>([&] { convert_inputs(job_description); }),
                AllOf(HasSubstr("key: "), Not(HasSubstr("s3cret"))));
}

// The int field has no default, and its empty text is not a number. The user has no dialog to
// correct it in, so the message has to name the option that sets it.
TEST(ConvertInputs, ABadLayoutDefaultSaysHowToGiveAValue) {
    JobDescription job_description = description_of(R"(title: t
fn-path: a.b
layout:
  - {type: input-field, label: p, parameter-name: port, parameter-type: int}
)");
    EXPECT_THAT(error_of<UsageError>([&] { convert_inputs(job_description); }),
                HasSubstr("give a value with --set port=VALUE"));
}

TEST(CallJob, TurnsEveryEndOfTheJobIntoAnExitStatus) {
    // A status keeps only its low eight bits on POSIX systems, so 256 would reach the shell as 0
    // and look like success; it becomes 1, and so does -1. An exit request passes its own number
    // on, and an interruption counts as a normal end.
    const struct {
        const char* name;
        JobFunction job;
        int status;
    } cases[] = {
        {"returns 0", [](const ParameterSet&, std::stop_token) { return 0; }, 0},
        {"returns 1", [](const ParameterSet&, std::stop_token) { return 1; }, 1},
        {"returns 256", [](const ParameterSet&, std::stop_token) { return 256; }, 1},
        {"returns -1", [](const ParameterSet&, std::stop_token) { return -1; }, 1},
        {"exit request", [](const ParameterSet&, std::stop_token) -> int { throw ExitRequest{3}; }, 3},
        {"interrupted", [](const ParameterSet&, std::stop_token) -> int { throw Interrupted{}; }, 0},
    };
    auto logger = log::get_logger("runner_test");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call_job(c.job, {}, {}, *logger), c.status);
    }
}

TEST(CallJob, AFailingJobIsLoggedAsTheDialogLogsItAndEndsWithOne) {
    test::LogCapture capture({"runner_failing_job"});
    // spdlog::get finds registered loggers only and gives null for others, so the capture for this
    // name is set up first.
    auto logger = spdlog::get("runner_failing_job");
    const JobFunction job = [](const ParameterSet& params, std::stop_token) -> int {
        // The parameter set is empty, so the lookup throws. The second log line is that error's
        // message, the missing name in quotes.
        params.at("wss_host");
        return 0;
    };
    EXPECT_EQ(call_job(job, {}, {}, *logger), 1);
    EXPECT_THAT(capture.entries(), ElementsAre("ERROR | Unexpected error executing program:",
                                               "ERROR | 'wss_host'"));
}

// run_job waits for signals: the test blocks them first, as the program does,
// so the process is not ended by them.
class RunJob : public ::testing::Test {
protected:
    // Threads inherit the signal mask of the thread that starts them. Blocking has to come before
    // a test creates one, or SIGTERM could be delivered to that thread and end the process.
    void SetUp() override { block_stop_signals(); }
};

// The job reports that it runs, the second thread then asks the process to stop, and run_job has
// to turn that into a stop request on the job's token.
TEST_F(RunJob, SigtermRequestsTheStopAndTheJobsResultIsTheStatus) {
    std::mutex mutex;
    // The _any variant is needed because only its wait accepts a stop token.
    std::condition_variable_any cv;
    bool started = false;
    const JobFunction job = [&](const ParameterSet&, std::stop_token stop) {
        {
            std::unique_lock lock(mutex);
            started = true;
        }
        cv.notify_all();
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait can end only through the stop request. The
        // result 5 therefore shows that the stop reached the job; no other path yields it.
        cv.wait(lock, stop, [] { return false; });
        return stop.stop_requested() ? 5 : 6;
    };
    std::thread signaller([&] {
        std::unique_lock lock(mutex);
        // Without this wait the signal could arrive before the job has started, and the test would
        // no longer show a running job being stopped.
        cv.wait(lock, [&] { return started; });
        lock.unlock();
#ifdef _WIN32
        // Windows has no SIGTERM: the runner's named stop event stands for it.
        HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                                  stop_event_name(GetCurrentProcessId()).c_str());
        ASSERT_NE(event, nullptr);
        SetEvent(event);
        CloseHandle(event);
#else
        ::kill(::getpid(), SIGTERM);
#endif
    });
    auto logger = log::get_logger("runner_sigterm");
    int stop_requests_seen = 0;
    EXPECT_EQ(run_job(job, {}, *logger, [&] { ++stop_requests_seen; }), 5);
    // Joined before the end of the test, because destroying a std::thread that is still joinable
    // ends the program.
    signaller.join();
    EXPECT_EQ(stop_requests_seen, 1);
}

TEST_F(RunJob, AJobThatEndsByItselfNeedsNoSignal) {
    auto logger = log::get_logger("runner_self_end");
    const JobFunction job = [](const ParameterSet& params, std::stop_token stop) {
        // One parameter plus 2 gives the expected 3, which shows that the parameters arrived and
        // the result was passed on. A 9 would mean a stop that nobody asked for.
        return stop.stop_requested() ? 9 : static_cast<int>(params.size()) + 2;
    };
    ParameterSet params;
    params.set("x", std::string("y"));
    EXPECT_EQ(run_job(job, params, *logger), 3);
}

}  // namespace
}  // namespace orvane::runner
