#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/job_registry.h"

namespace {

TEST(JobRegistry, StartsUsedModulesFirstAndOnlyOnce) {
    orvane::JobRegistry registry;
    std::vector<std::string> started;
    registry.add_module("base", {{}, [&] { started.push_back("base"); }, {}});
    registry.add_module("mid", {{"base"}, [&] { started.push_back("mid"); }, {}});
    registry.add_module("job", {{"mid", "base"}, [&] { started.push_back("job"); },
                                {{"run", [](const orvane::ParameterSet& p, std::stop_token) {
                                      return static_cast<int>(p.size());
                                  }}}});
    auto fn = registry.resolve_path("job.run");
    registry.resolve("job", "run");
    EXPECT_EQ(started, (std::vector<std::string>{"base", "mid", "job"}));
    orvane::ParameterSet params;
    params.set("a", std::int64_t{1});
    EXPECT_EQ(fn(params, {}), 1);
}

TEST(JobRegistry, PathsAreSplitAtTheLastDot) {
    orvane::JobRegistry registry;
    registry.add_module("pkg.mod", {{}, {}, {{"fn", [](const orvane::ParameterSet&, std::stop_token) { return 7; }}}});
    EXPECT_EQ(registry.resolve_path("pkg.mod.fn")({}, {}), 7);
    for (const char* bad : {"nodot", "pkg.mod.missing", "other.fn", "."}) {
        EXPECT_THROW(registry.resolve_path(bad), std::invalid_argument) << bad;
    }
}

TEST(ParameterSet, LaterValueReplacesAndKeepsPlace) {
    orvane::ParameterSet params;
    params.set("a", std::int64_t{1});
    params.set("b", std::string("x"));
    params.set("a", true);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params.begin()->first, "a");
    EXPECT_EQ(std::get<bool>(params.at("a")), true);
    try {
        params.at("machine");
        FAIL();
    } catch (const orvane::MissingParameterError& e) {
        EXPECT_STREQ(e.what(), "'machine'");
    }
}

}  // namespace
