/*
 * Follows values from the input fields to the exit code of a job. A JobInput joins a read value,
 * its converter and a parameter name; parameters_of turns a list of them into a ParameterSet, and
 * call_job runs the job with such a set. call_job_with_inputs does both steps and skips the job
 * when a value is rejected. Failures are checked through the return value and the captured log
 * lines.
 */
#include "orvane/job_call.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "orvane/errors.h"
#include "orvane/logging.h"

namespace {

using orvane::ExitRequest;
using orvane::Interrupted;
using orvane::JobFunction;
using orvane::ParameterSet;
using orvane::ui::call_job;
using orvane::ui::call_job_with_inputs;
using orvane::ui::convert_checked;
using orvane::ui::convert_integer;
using orvane::ui::convert_text;
using orvane::ui::InputRejected;
using orvane::ui::JobInput;
using orvane::ui::parameters_of;

// Both members use the same logger name, so entries() shows what the calls under test write
// through log. GoogleTest builds a new fixture object for each test.
class JobCall : public testing::Test {
protected:
    orvane::test::LogCapture capture{"job_call_test"};
    std::shared_ptr<spdlog::logger> log = orvane::log::get_logger("job_call_test");
};

// The names come back in the order of the inputs, not sorted. The repeated "machine" yields one
// entry holding the later value.
TEST_F(JobCall, InputsBecomeParametersInOrderAndALaterNameWins) {
    const std::vector<JobInput> inputs = {
        {std::string(" 007 "), convert_integer, "port"},
        {true, convert_checked, "ssl"},
        {std::string("first"), convert_text, "machine"},
        {std::string("second"), convert_text, "machine"},
    };
    const ParameterSet params = parameters_of(inputs);
    EXPECT_EQ(std::get<std::int64_t>(params.at("port")), 7);
    EXPECT_TRUE(std::get<bool>(params.at("ssl")));
    EXPECT_EQ(params.get_text("machine"), "second");
    std::vector<std::string> names;
    for (const auto& [name, value] : params) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"port", "ssl", "machine"}));
    EXPECT_TRUE(parameters_of({}).empty());
}

// The index counts from zero, so "x1" is 1. "x2" is faulty as well but goes unreported, and the
// counter in the last converter shows that conversion really stopped instead of running on and
// reporting the first fault afterwards.
TEST_F(JobCall, TheFirstRejectedValueStopsTheConversionAndNamesItsIndex) {
    int converted_after = 0;
    const std::vector<JobInput> inputs = {
        {std::string("1"), convert_integer, "a"},
        {std::string("x1"), convert_integer, "b"},
        {std::string("x2"), convert_integer, "c"},
        {std::string("z"),
         [&](const orvane::ui::ReadValue& v) {
             ++converted_after;
             return convert_text(v);
         },
         "d"},
    };
    try {
        parameters_of(inputs);
        FAIL() << "no InputRejected";
    } catch (const InputRejected& e) {
        EXPECT_EQ(e.index, 1u);
        EXPECT_STREQ(e.what(), "invalid literal for int: 'x1'");
    }
    EXPECT_EQ(converted_after, 0);
}

// An empty result tells "not started" apart from any exit code the job could return. The callback
// receives the index of the rejected input, here 0, and the log gets a heading line followed by
// the converter's message.
TEST_F(JobCall, ARejectedValueIsLoggedAndTheJobIsNotCalled) {
    bool called = false;
    std::vector<std::size_t> rejected;
    const JobFunction job = [&](const ParameterSet&, std::stop_token) {
        called = true;
        return 0;
    };
    const auto result = call_job_with_inputs({{std::string("4.0"), convert_integer, "port"}}, job, {}, *log,
                                             [&](std::size_t index) { rejected.push_back(index); });
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(called);
    EXPECT_EQ(rejected, std::vector<std::size_t>{0});
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{"ERROR | Error parsing inputs:",
                                                           "ERROR | invalid literal for int: '4.0'"}));
}

TEST_F(JobCall, TheJobGetsTheParametersAndItsResultOrFailureComesBack) {
    const JobFunction echo = [](const ParameterSet& params, std::stop_token) {
        return static_cast<int>(std::get<std::int64_t>(params.at("code")));
    };
    EXPECT_EQ(call_job_with_inputs({{std::string("3"), convert_integer, "code"}}, echo, {}, *log), 3);
    EXPECT_TRUE(capture.entries().empty());

    // A std::exception from the job becomes exit code 1, with its what() text logged on a line of
    // its own.
    const JobFunction failing = [](const ParameterSet&, std::stop_token) -> int {
        throw std::runtime_error("feed host missing");
    };
    EXPECT_EQ(call_job(failing, {}, {}, *log), 1);
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{"ERROR | Unexpected error executing program:",
                                                           "ERROR | feed host missing"}));

    // A thrown int has no what(), so the text is "unknown failure", and this test looks for it on
    // stderr. The capture must start before the call, and GetCapturedStderr ends it.
    const JobFunction odd = [](const ParameterSet&, std::stop_token) -> int { throw 42; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_job(odd, {}, {}, *log), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected error executing program: unknown failure\n");
}

// These two exceptions must leave call_job unchanged, with no exit code and no log entry. A
// handler for all exceptions placed ahead of them would turn a requested exit code of 3 into 1.
TEST_F(JobCall, AnExitRequestOrAnInterruptionIsTheCallersToHandle) {
    const JobFunction exits = [](const ParameterSet&, std::stop_token) -> int { throw ExitRequest{3}; };
    const JobFunction stopped = [](const ParameterSet&, std::stop_token) -> int { throw Interrupted{}; };
    EXPECT_THROW(call_job(exits, {}, {}, *log), ExitRequest);
    EXPECT_THROW(call_job(stopped, {}, {}, *log), Interrupted);
    EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
