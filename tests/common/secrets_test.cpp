// The one layer that masks secrets: every sink that a logger gets from
// get_logger or add_shared_sink holds them masked.
#include "orvane/secrets.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "orvane/log_file.h"
#include "orvane/logging.h"
#include "secret_forms.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::read_file;
using orvane::test::forms_in;
using orvane::test::SECRET_TOKEN;


std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A job logs the token in each of its forms at every level, through a logger
// on standard error (no sink factory), one on standard output (the runner's
// factory) and the log file that both share.
TEST(Secrets, NoFormOfASecretReachesStandardOutputErrorOrTheLogFile) {
    const orvane::test::TempDir dir("orvane-secrets");
    orvane::secrets::add(SECRET_TOKEN);
    auto file = orvane::log::open_log_file(dir.path() / "job.log");
    int logged = 0;
    std::string out;
    std::string err;
    {
        orvane::test::FdCapture out_capture(1);
        orvane::test::FdCapture err_capture(2);
        orvane::log::set_sink_factory({});
        auto on_stderr = orvane::log::get_logger("secrets_stderr");
        const auto stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        orvane::log::set_sink_factory([stdout_sink] { return stdout_sink; });
        auto on_stdout = orvane::log::get_logger("secrets_stdout");
        orvane::log::set_sink_factory({});
        logged = orvane::test::log_in_every_form(*on_stderr, SECRET_TOKEN);
        orvane::test::log_in_every_form(*on_stdout, SECRET_TOKEN);
        out_capture.stop();
        err_capture.stop();
        out = out_capture.text();
        err = err_capture.text();
    }
    orvane::log::remove_shared_sink(file);
    file->flush();
    const std::string kept = read_file(dir.path() / "job.log");

    ASSERT_GT(logged, 0);
    EXPECT_EQ(count_lines(err), static_cast<std::size_t>(logged)) << err;
    EXPECT_EQ(count_lines(out), static_cast<std::size_t>(logged)) << out;
    EXPECT_EQ(count_lines(kept), 2u * static_cast<std::size_t>(logged)) << kept;
    for (const std::string* text : {&std::as_const(out), &std::as_const(err), &kept}) {
        EXPECT_EQ(forms_in(*text, SECRET_TOKEN), std::vector<std::string>{}) << *text;
        EXPECT_NE(text->find("| form [***] in GET /ws?token=*** and {\"token\": \"***\"}\n"), std::string::npos)
            << *text;
        EXPECT_NE(text->find("| CRITICAL | Authorization: Basic bWVAZXhhbXBsZS5vcmc6***"), std::string::npos)
            << *text;
    }
}

// A wrapped sink masks the secrets known when the line is logged: those added
// later too, through the same wrapper. Levels are the wrapped sink's.
TEST(Secrets, TheWrapperMasksTheListAsItGrowsAndKeepsTheInnerLevel) {
    std::ostringstream stream;
    auto inner = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    inner->set_pattern("%v");
    inner->set_level(spdlog::level::info);
    const auto sink = orvane::secrets::masked(inner);
    EXPECT_EQ(orvane::secrets::masked(sink), sink);  // wrapped once only
    spdlog::logger logger("secrets_wrapper", sink);
    logger.set_level(spdlog::level::trace);

    orvane::secrets::add("");
    logger.info("a=first-4e1b b=second-90fa");
    orvane::secrets::add("first-4e1b");
    logger.info("a=first-4e1b b=second-90fa");
    orvane::secrets::add("second-90fa");
    logger.info("a=first-4e1b b=second-90fa");
    logger.debug("below the inner level: second-90fa");
    const std::string eol = spdlog::details::os::default_eol;  // CR LF on Windows
    EXPECT_EQ(stream.str(), "a=first-4e1b b=second-90fa" + eol + "a=*** b=second-90fa" + eol + "a=*** b=***" + eol);
    EXPECT_EQ(orvane::secrets::mask("x first-4e1b%2F"), "x ***%2F");
}

}  // namespace
