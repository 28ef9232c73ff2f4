// Runs a copy of the app folder with a layout of the test's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
};

// A temporary app folder: the program (hard-linked, so that its own path is
// inside the folder) and the shipped images, plus the test's layout.
class AppFolder {
public:
    explicit AppFolder(const fs::path& program) {
        static int next = 0;
        dir_ = fs::path(PROGRAM_TEST_TMP) / ("app-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "img");
        program_ = dir_ / program.filename();
        std::error_code ec;
        fs::create_hard_link(program, program_, ec);
        if (ec) {
            fs::copy_file(program, program_);
        }
        for (const char* image : {"icon.png", "logo.png"}) {
            fs::copy_file(fs::path(ORVANE_APP_DIR) / "img" / image, dir_ / "img" / image);
        }
        // The job modules of the build, the agent's among them.
        fs::create_directories(dir_ / "jobs");
        for (const auto& module : fs::directory_iterator(fs::path(ORVANE_APP_DIR) / "jobs")) {
            fs::create_symlink(module.path(), dir_ / "jobs" / module.path().filename());
        }
    }
    ~AppFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }
    fs::path layout() const { return dir_ / "ui-layout.yaml"; }
    fs::path log_file() const { return dir_ / "state" / "orvane-accelerator" / "orvane-accelerator.log"; }

    void write_layout(const std::string& yaml) const {
        std::ofstream(layout(), std::ios::binary) << yaml;
    }

    // Runs the program in `cwd` (the folder itself by default). Without a
    // time limit it must end within 30 s; with one it is killed then.
    Result run(std::optional<std::chrono::milliseconds> stay_up = std::nullopt,
               const QStringList& args = {}, const fs::path& cwd = {}) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LC_ALL", "C.UTF-8");
        // Settings, log file and keyring of the folder's own: a bus that leads
        // nowhere, as on a machine without a desktop session.
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_ / "config").string()));
        env.insert("XDG_STATE_HOME", QString::fromStdString((dir_ / "state").string()));
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (dir_ / "no-bus").string()));
        env.remove("DISPLAY");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString((cwd.empty() ? dir_ : cwd).string()));
        process.start(QString::fromStdString(program_.string()), args);
        Result result;
        if (!process.waitForStarted(30000)) {
            return result;
        }
        const int limit = stay_up ? static_cast<int>(stay_up->count()) : 30000;
        result.finished = process.waitForFinished(limit);
        if (!result.finished) {
            process.kill();
            process.waitForFinished(10000);
        } else {
            result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        }
        result.out = process.readAllStandardOutput().toStdString();
        result.err = process.readAllStandardError().toStdString();
        return result;
    }

private:
    fs::path dir_;
    fs::path program_;
};

const fs::path PROGRAM = fs::path(ORVANE_APP_DIR) / "orvane-accelerator";

struct LayoutFault {
    const char* name;
    std::optional<std::string> yaml;  // nullopt: no layout file at all
    std::string message;              // "{dir}" stands for the app folder
};

// A fault of each stage, the file, the reader and the dialog's own, is printed
// as the one line and ends the program; the layout library's tests hold every
// message.
TEST(Program, LayoutFaultsArePrintedAndEndWithStatusOne) {
    const LayoutFault cases[] = {
        {"no file", std::nullopt, "No config YAML file found at {dir}/ui-layout.yaml"},
        {"unclosed quote", "title: \"unclosed\nfn-path: a.b\nlayout: []\n",
         "Error with parsing YAML file: line 1, column 8: the quoted scalar that starts here has no closing "
         "quote: it runs to the end of the file"},
        {"row fault", "title: t\nfn-path: a.b\nlayout:\n  - {type: Log}\n", "Invalid row type specified: Log"},
        {"no module file", "title: t\nfn-path: nosuch.run\nlayout:\n  - {type: start-quit-buttons}\n",
         "Cannot load function nosuch.run: No module named 'nosuch': no module file '{dir}/jobs/nosuch.so'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolder app(PROGRAM);
        if (c.yaml) {
            app.write_layout(*c.yaml);
        }
        const Result result = app.run();
        ASSERT_TRUE(result.finished) << result.err;
        EXPECT_EQ(result.status, 1) << result.err;
        std::string expected = c.message;
        for (auto pos = expected.find("{dir}"); pos != std::string::npos; pos = expected.find("{dir}")) {
            expected.replace(pos, 5, app.dir().string());
        }
        EXPECT_EQ(result.out, "Error with building UI: " + expected + "\n");
    }
}

TEST(Program, ValidLayoutStaysUpAndIsReadFromTheProgramsFolder) {
    AppFolder app(PROGRAM);
    app.write_layout(
        "title: Stays up\nfn-path: orvane-job-agent.main\nlayout:\n"
        "  - {type: logo}\n  - {type: log}\n  - {type: start-quit-buttons}\n");
    // A broken layout in the working directory must not be read.
    const fs::path elsewhere = app.dir() / "cwd";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "ui-layout.yaml") << "title: [broken\n";
    const Result result = app.run(3s, {}, elsewhere);
    EXPECT_FALSE(result.finished) << "status " << result.status << ", stdout: " << result.out;
    EXPECT_EQ(result.out, "");
}

struct RunEnd {
    const char* job;
    QStringList arguments;
    int status;
    bool job_saw_stop;
};

TEST(Program, RunningJobsEndWithTheProgram) {
    const RunEnd cases[] = {
        {"testjobs.until_stopped", {"--quit"}, 0, false},
        {"testjobs.until_stopped", {"--start", "--then-quit"}, 0, true},
        {"testjobs.until_stopped", {"--start", "--then-close"}, 0, true},
        {"testjobs.ignores_stop", {"--start", "--then-quit"}, 0, false},
        {"testjobs.exit_3", {"--start"}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " + c.arguments.join(' ').toStdString());
        AppFolder app(fs::path(TEST_APP));
        app.write_layout(std::string("title: t\nfn-path: ") + c.job +
                         "\nlayout:\n  - {type: log}\n  - {type: start-quit-buttons}\n");
        const auto begin = std::chrono::steady_clock::now();
        const Result result = app.run(std::nullopt, c.arguments);
        ASSERT_TRUE(result.finished) << result.err;
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out.find("job stopped") != std::string::npos, c.job_saw_stop) << result.out;
        EXPECT_EQ(result.err.find("QThread"), std::string::npos) << result.err;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    }
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has_line_ending(const std::vector<std::string>& lines, const std::string& end) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(end); });
}

// The agent's module loads after the window is shown; one that cannot be
// loaded leaves the window up with an ERROR line that names the file and the
// loader's reason, and --start then starts nothing.
TEST(Program, JobModulesLoadAfterTheWindowShowsAndAFailureIsLogged) {
    AppFolder app(PROGRAM);
    app.write_layout("title: t\nfn-path: orvane-job-agent.main\nlayout:\n  - {type: log}\n"
                     "  - {type: start-quit-buttons}\n");
    Result result = app.run(3s);
    EXPECT_FALSE(result.finished) << result.out;
    for (const auto& line : lines_of(app.log_file())) {
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }
    EXPECT_TRUE(has_line_ending(lines_of(app.log_file()),
                                " | DEBUG   | Loaded job module " + (app.dir() / "jobs" / "orvane-job-agent.so").string()));

    std::ofstream(app.dir() / "jobs" / "broken.so") << "not a module\n";
    app.write_layout("title: t\nfn-path: broken.run\nlayout:\n  - {type: log}\n  - {type: start-quit-buttons}\n");
    result = app.run(3s, {"--start"});
    EXPECT_FALSE(result.finished) << result.out;
    const std::string file = (app.dir() / "jobs" / "broken.so").string();
    EXPECT_TRUE(has_line_ending(lines_of(app.log_file()),
                                " | ERROR   | Cannot load function broken.run: Cannot load job module '" + file + "': " +
                                    file + ": file too short"))
        << result.out;
}

// --start presses Start with the values of the last Start, not the layout's
// defaults, and only once the keyring has answered (here: that there is none).
// Every other argument reaches Qt. Both runs log to the same file.
TEST(Program, StartOptionRunsTheJobWithTheRememberedValues) {
    AppFolder app(fs::path(TEST_APP));
    const auto layout = [](const std::string& host) {
        return "title: t\nfn-path: testjobs.print_params\nremember: true\nlayout:\n"
               "  - {type: input-field, label: Host, parameter-name: host, default: " + host + "}\n"
               "  - {type: input-field, label: Token, parameter-name: accessToken, hidden: true, default: tok-5e3a9c}\n"
               "  - {type: log}\n  - {type: start-quit-buttons}\n";
    };
    app.write_layout(layout("first.example"));
    const Result first = app.run(std::nullopt, {"--start", "-no-such-qt-option", "--then-quit"});
    ASSERT_TRUE(first.finished) << first.err;
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("arguments: -no-such-qt-option --then-quit\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("param host=first.example\n"), std::string::npos) << first.out;

    app.write_layout(layout("second.example"));
    const Result second = app.run(std::nullopt, {"--then-quit", "--start"});
    ASSERT_TRUE(second.finished) << second.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("param host=first.example\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("param accessToken=tok-5e3a9c\n"), std::string::npos) << second.out;

    const auto lines = lines_of(app.log_file());
    const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (DEBUG  |INFO   |WARNING) \| .+)");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        EXPECT_EQ(line.find("tok-5e3a9c"), std::string::npos) << line;
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.ends_with("param host=first.example"); }),
              2);
    EXPECT_TRUE(has_line_ending(lines, "param accessToken=***"));
    const std::string warning =
        "| WARNING | The value of \"Token\" is not remembered: no keyring service is running. To remember it, "
        "start a Secret Service keyring such as GNOME Keyring; or type the value at each Start.";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(warning) != std::string::npos;
    })) << "log file has " << lines.size() << " lines";
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
