/*
 * Exercises the registry that turns a dotted path into a callable job, with modules added inside
 * the process and with modules loaded from shared libraries. Tests that need files copy prebuilt
 * modules into a folder of their own and pass that folder to the registry, which checks the path,
 * loads the file and hands back the job. Refusals are checked by exception type and, where files
 * are involved, by wording too. The last test covers the parameter set that jobs receive.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/job_registry.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A module file's name in this system's form: NAME.so, NAME.dll on Windows.
std::string module_file_name(const std::string& name) {
    // The suffix brings its own dot, so "garbage" becomes "garbage.so" on Linux.
    return name + orvane::JobRegistry::MODULE_SUFFIX;
}

// A jobs folder holding copies of the test modules `kinds` (test-job-<kind>.so).
struct JobsDir {
    orvane::test::TempDir dir{"orvane-jobs"};

    // Without options, copy_file throws if the source is missing or the target exists. A kind that
    // was not built, or one listed twice, therefore ends the test here and not in a later load
    // error.
    explicit JobsDir(std::initializer_list<const char*> kinds) {
        for (const char* kind : kinds) {
            const std::string file = std::string("test-job-") + kind + orvane::JobRegistry::MODULE_SUFFIX;
            fs::copy_file(fs::path(ORVANE_TEST_JOBS_DIR) / file, dir.path() / file);
        }
    }
    const fs::path& path() const { return dir.path(); }
};

// "job" names "mid" before "base", yet "base" has to start first because "mid" uses it as well.
// "base" is reached twice, through "mid" and directly, and must still appear once in the list.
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
    // Asks for the same job by two names instead of one path; this second request must add nothing
    // to the list.
    registry.resolve("job", "run");
    EXPECT_EQ(started, (std::vector<std::string>{"base", "mid", "job"}));
    orvane::ParameterSet params;
    params.set("a", std::int64_t{1});
    // The job returns the size of its parameter set, so 1 shows that the set reached it and the
    // result came back.
    EXPECT_EQ(fn(params, {}), 1);
}

// "pkg.mod.fn" must give module "pkg.mod" and function "fn"; a split at the first dot would look
// for a module "pkg".
TEST(JobRegistry, PathsAreSplitAtTheLastDot) {
    orvane::JobRegistry registry;
    registry.add_module("pkg.mod", {{}, {}, {{"fn", [](const orvane::ParameterSet&, std::stop_token) { return 7; }}}});
    EXPECT_EQ(registry.resolve_path("pkg.mod.fn")({}, {}), 7);
    // In order: no dot at all, a known module without that function, an unknown module, and a dot
    // with nothing on either side.
    for (const char* bad : {"nodot", "pkg.mod.missing", "other.fn", "."}) {
        EXPECT_THROW(registry.resolve_path(bad), std::invalid_argument) << bad;
    }
}

TEST(JobRegistry, ModuleFileIsLoadedOnceAndItsJobRuns) {
    JobsDir jobs({"ok"});
    orvane::JobRegistry registry;
    EXPECT_EQ(registry.check_path("test-job-ok.run", jobs.path()).module, "test-job-ok");
    EXPECT_FALSE(registry.has_module("test-job-ok"));  // checking loads nothing

    // The capture must be in place before the module starts, because the start function writes
    // "module started" while the job is being loaded and resolved.
    orvane::test::LogCapture capture({"test-job-ok"});
    const auto job = registry.load_and_resolve("test-job-ok.run", jobs.path());
    // Loading a module that is already there must be accepted without an error.
    registry.load("test-job-ok", jobs.path());
    orvane::ParameterSet params;
    params.set("a", std::int64_t{1});
    params.set("b", std::int64_t{2});
    // The module's job returns params.size(), here 2. It also logs through a pointer that the
    // start function sets, so the module must have been started by now.
    EXPECT_EQ(job(params, {}), 2);
#ifndef _WIN32
    // The module's logger is the program's: its lines reach the program's sinks.
    // (On Windows a DLL keeps loggers of its own; the agent is linked in there.)
    EXPECT_TRUE(capture.contains("module started"));
    EXPECT_TRUE(capture.contains("module job ran with 2 parameters"));
#endif

    // A function the module does not have is known only once it is loaded.
    EXPECT_THROW(registry.resolve_path("test-job-ok.missing"), std::invalid_argument);
}

TEST(JobRegistry, PathsWithoutAModuleFileAreRefusedBeforeLoading) {
    JobsDir jobs({"ok"});
    orvane::JobRegistry registry;
    registry.add_module("here", {{}, {}, {{"run", [](const orvane::ParameterSet&, std::stop_token) { return 0; }}}});
    // A module of this process needs no file.
    EXPECT_NO_THROW(registry.check_path("here.run", jobs.path()));
    // The first path is well formed but has no file, the next three lack a dot, a function or a
    // module, and the last two would lead out of the jobs folder.
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"nosuch.run", "No module named 'nosuch': no module file '{nosuch}'"},
        {"nodot", "Function path 'nodot' is not of the form module.function"},
        {"test-job-ok.", "Function path 'test-job-ok.' is not of the form module.function"},
        {".run", "Function path '.run' is not of the form module.function"},
        // Module names are file names inside the jobs folder, nothing else.
        {"../test-job-ok.run", "Module name '../test-job-ok' is not a plain file name (letters, digits, '_', '-' and inner '.')"},
        {"/tmp/x.run", "Module name '/tmp/x' is not a plain file name (letters, digits, '_', '-' and inner '.')"},
    };
    for (const auto& c : cases) {
        std::string expected = c.message;
        // The full path of the missing file depends on the temporary folder, so it is filled in
        // here. The 8 is the length of "{nosuch}", braces included.
        if (const auto at = expected.find("{nosuch}"); at != std::string::npos) {
            expected.replace(at, 8, (jobs.path() / module_file_name("nosuch")).string());
        }
        try {
            registry.check_path(c.path, jobs.path());
            ADD_FAILURE() << c.path;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), expected) << c.path;
        }
        // Loading must refuse the same paths with the same exception type as the check alone.
        EXPECT_THROW(registry.load_and_resolve(c.path, jobs.path()), std::invalid_argument) << c.path;
    }
}

// Each way a module file can be there and still unusable: the error names the
// file and says why, in the loader's words where it has some.
TEST(JobRegistry, UnusableModuleFilesAreReportedWithTheFileAndTheReason) {
    JobsDir jobs({"other-name", "other-api", "no-entry", "missing-library", "throws"});
    orvane::test::TempDir garbage_dir("orvane-jobs");
    // The name and suffix are right and the file exists, so the refusal has to come from the
    // system's loader.
    garbage_dir.write(module_file_name("garbage"), "not a shared object\n");
    const std::string garbage_file = (garbage_dir.path() / module_file_name("garbage")).string();
    // Each reason is a part of the message, not the whole. The interface numbers 2 and 1 arise
    // because the "other-api" module returns the program's version plus one.
    const struct {
        const char* module;
        fs::path dir;
        std::string reason;
    } cases[] = {
#ifdef _WIN32
        // Windows' loader does not name the file that it could not use.
        {"garbage", garbage_dir.path(), garbage_file + "': "},
        {"test-job-missing-library", jobs.path(), "test-job-missing-library.dll': "},
#else
        {"garbage", garbage_dir.path(), "garbage.so': " + garbage_file + ": "},
        {"test-job-missing-library", jobs.path(),
         "liborvane_test_gone.so: cannot open shared object file: No such file or directory"},
#endif
        {"test-job-no-entry", jobs.path(), "no entry point orvane_register_jobs: "},
        {"test-job-other-api", jobs.path(), "it was built for job interface 2, this program has 1"},
        {"test-job-other-name", jobs.path(), "it registered no module named 'test-job-other-name'"},
        {"test-job-throws", jobs.path(), "its entry point failed: no licence for this machine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        // A new registry for each case keeps one module's failure from affecting the next; the two
        // attempts share it on purpose.
        orvane::JobRegistry registry;
        const std::string file = (c.dir / module_file_name(c.module)).string();
        for (int attempt = 0; attempt < 2; ++attempt) {  // and again: still refused, no crash
            try {
                registry.load_and_resolve(std::string(c.module) + ".run", c.dir);
                ADD_FAILURE() << "loaded";
            } catch (const orvane::JobModuleError& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find("Cannot load job module '" + file + "'"), std::string::npos) << message;
                // The second attempt must fail with the same type and name the file, but its
                // reason may be worded differently.
                if (attempt == 0) {
                    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
                }
            }
        }
        // Matters most for "other-api", which registers its module before it returns the wrong
        // version: that entry must be gone again.
        EXPECT_FALSE(registry.has_module(c.module));
    }
}

// "a" changes from an integer to a bool, so a replacement may change the type; the size stays 2
// and "a" stays ahead of "b".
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
        // The text is just the missing name in single quotes, so code that shows it to a user has
        // to add the rest.
        EXPECT_STREQ(e.what(), "'machine'");
    }
}

}  // namespace
