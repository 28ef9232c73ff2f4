/*
 * Drives the dialog end to end with real jobs. A test registers a job function or copies a job
 * module, writes a layout that names it into a temporary resource folder, builds an OrvaneUI on
 * that folder, and then works its buttons. The order matters: the layout needs the job's name, and
 * the dialog reads the layout when it is built. Jobs run beside the test's own thread, so the two
 * sides talk through shared, locked or atomic state, and the test waits with wait_until or a
 * running event loop before it checks the log pane, the buttons or the recorded calls.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QPushButton>
#include <QTimer>
#include <QGridLayout>
#include <QLabel>

#include <fstream>
#include <regex>

#include "orvane/converters.h"
#include "orvane/errors.h"
#include "orvane/log_file.h"
#include "orvane/logging.h"
#include "orvane/orvane_ui.h"
#include "orvane/status_line.h"
#include "orvane/status_board.h"
#include "orvane/ui_logger.h"
#include "log_capture.h"
#include "secret_forms.h"
#include "orvane/stop.h"
#include "temp_dir.h"
#include "ui_test_support.h"

namespace {

using namespace std::chrono_literals;
using orvane::ParameterSet;
using orvane::test::pane_lines;
using orvane::test::ResourceDir;
using orvane::test::wait_until;
using orvane::ui::OrvaneUI;

// What a test job saw. Shared, since the registry keeps the job for good.
struct JobLog {
    // Guards calls; the three flags are atomic and are read without it.
    std::mutex mutex;
    // The tests index this without the lock, which holds up because they first wait until the
    // dialog is idle again, when no job can be appending.
    std::vector<ParameterSet> calls;
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stop{false};
    // Set by the test to let a waiting job end; started and saw_stop go the other way, from the
    // job to the test.
    std::atomic<bool> release{false};

    void record(const ParameterSet& parameters) {
        std::lock_guard lock(mutex);
        calls.push_back(parameters);
        // Set after the push and still under the lock, so whoever sees started as true also finds
        // the call in call_count().
        started = true;
    }
    std::size_t call_count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// A job that runs until its stop request (or at most 30 s).
orvane::JobFunction until_stopped(std::shared_ptr<JobLog> log) {
    return [log](const ParameterSet& parameters, std::stop_token stop) {
        log->record(parameters);
        // The token is what ends this wait early. A test that allows 5 s for a stop would fail if
        // the job slept out its 30 s.
        orvane::sleep_for(stop, 30s);
        // Stores the token's state instead of plain true, so a job that merely ran out its 30 s
        // leaves saw_stop false and the test notices.
        log->saw_stop = stop.stop_requested();
        return 0;
    };
}

// A job that records its call and returns 0.
orvane::JobFunction returns_at_once(std::shared_ptr<JobLog> log) {
    return [log](const ParameterSet& parameters, std::stop_token) {
        log->record(parameters);
        return 0;
    };
}

// Builds the YAML layout with the extra rows between the log pane and the buttons. The rows are
// pasted in as they are, so each needs the two-space indent and a closing newline. The job "x"
// with no rows gives "fn-path: x" and a list of two items, log and start-quit-buttons.
std::string layout_for(const std::string& job, const std::string& rows = "") {
    return "title: t\nfn-path: " + job + "\nlayout:\n  - {type: log}\n" + rows +
           "  - {type: start-quit-buttons}\n";
}

// Both buttons are checked because there is a third state: after Stop and before the job's end
// both are disabled, which is neither idle nor running.
bool idle(const OrvaneUI& ui) {
    return ui.start_btn->isEnabled() && !ui.stop_btn->isEnabled();
}

bool running(const OrvaneUI& ui) {
    return !ui.start_btn->isEnabled() && ui.stop_btn->isEnabled();
}

// The pane's lines without their time stamp and level: "LEVEL | message".
std::vector<std::string> entries(const OrvaneUI& ui) {
    std::vector<std::string> out;
    for (const auto& line : pane_lines(*ui.log_text_box)) {
        out.push_back(orvane::test::log_entry(line.toStdString()));
    }
    return out;
}

// Covers the conversion of the input kinds in one run. Ten rows give nine parameters, because two
// rows share the name "name".
TEST(RunControl, StartHandsTheConvertedValuesToTheJob) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(returns_at_once(log));
    ResourceDir dir(layout_for(job, R"(  - {type: input-field, label: a, parameter-name: count, parameter-type: int, default: ' 42 '}
  - {type: input-field, label: b, parameter-name: flag, parameter-type: bool, default: 'False'}
  - {type: input-field, label: c, parameter-name: ratio, parameter-type: float, default: '1e3'}
  - {type: input-field, label: d, parameter-name: name, default: ' as typed '}
  - {type: file-input, label: e, parameter-name: file, default: /tmp/x.txt}
  - {type: multiple-file-input, label: f, parameter-name: files, default: '"/a", "/b"'}
  - {type: multiple-file-input, label: g, parameter-name: none}
  - {type: folder-input, label: h, parameter-name: folder, default: /tmp}
  - {type: check-box, label: i, parameter-name: ssl}
  - {type: input-field, label: j, parameter-name: name, default: later wins}
)"));
    OrvaneUI ui(dir.path());
    ui.start_btn->click();
    // The click itself switches the buttons to running, so this wait cannot succeed on the idle
    // state from before the run.
    ASSERT_TRUE(wait_until([&] { return idle(ui); }));
    ASSERT_EQ(log->call_count(), 1u);
    const ParameterSet& p = log->calls[0];

    std::vector<std::string> names;
    for (const auto& entry : p) {
        names.push_back(entry.first);
    }
    // The order is that of first appearance: "name" stays fourth although its value comes from the
    // tenth row.
    EXPECT_EQ(names, (std::vector<std::string>{"count", "flag", "ratio", "name", "file", "files",
                                               "none", "folder", "ssl"}));
    EXPECT_EQ(std::get<std::int64_t>(p.at("count")), 42);
    // The text 'False' converts to true: the field's text is not read as the word for a truth
    // value.
    EXPECT_EQ(std::get<bool>(p.at("flag")), true);
    EXPECT_EQ(std::get<double>(p.at("ratio")), 1000.0);
    EXPECT_EQ(std::get<std::string>(p.at("name")), "later wins");
    EXPECT_EQ(std::get<std::string>(p.at("file")), "/tmp/x.txt");
    EXPECT_EQ(std::get<nlohmann::json>(p.at("files")), nlohmann::json::parse(R"(["/a", "/b"])"));
    // A file list left empty still reaches the job, as an empty array and not as a missing
    // parameter.
    EXPECT_EQ(std::get<nlohmann::json>(p.at("none")), nlohmann::json::array());
    EXPECT_EQ(std::get<std::string>(p.at("folder")), "/tmp");
    EXPECT_EQ(std::get<bool>(p.at("ssl")), false);

    // The next Start reads the widgets again.
    qobject_cast<QCheckBox*>(ui.fn_inputs[8].value.data())->setChecked(true);
    // Index 8 is the ninth row, the ssl check box; it is the one input changed since the first
    // run.
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && log->call_count() == 2; }));
    EXPECT_EQ(std::get<bool>(log->calls[1].at("ssl")), true);
    EXPECT_EQ(entries(ui), std::vector<std::string>{}) << "Start writes no line of its own";
}

TEST(RunControl, LayoutWithoutInputsCallsTheJobWithNoParameters) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(returns_at_once(log));
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    ui.start_btn->click();
    // The count is part of the condition because the next line indexes calls[0], which must exist.
    ASSERT_TRUE(wait_until([&] { return idle(ui) && log->call_count() == 1; }));
    EXPECT_TRUE(log->calls[0].empty());
}

// Repeats the shortest possible run on one dialog, where the job may be over before the click has
// returned.
TEST(RunControl, JobThatReturnsAtOnceLeavesTheButtonsIdle) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(returns_at_once(log));
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    for (std::size_t run = 1; run <= 3; ++run) {
        ui.start_btn->click();
        // Holds even if the job has already returned, since its end reaches the buttons only when
        // the test handles events inside wait_until.
        EXPECT_TRUE(running(ui));
        ASSERT_TRUE(wait_until([&] { return idle(ui); }));
        EXPECT_EQ(log->call_count(), run);
        // Idle buttons and a finished worker are separate conditions; waiting for both lets the
        // next round start with no worker left over.
        ASSERT_TRUE(wait_until([&] { return ui.live_workers() == 0; }));
    }
}

// Walks through the three button states: running, stopping with both buttons disabled, and idle
// once the job has really returned.
TEST(RunControl, StopEndsTheJobAndStartWaitsForItsEnd) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(
        [log](const ParameterSet& p, std::stop_token stop) {
            log->record(p);
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(1ms);
            }
            // Set before the second loop, so the test can look at the dialog in the gap between
            // the stop request and the job's end.
            log->saw_stop = true;
            // A job may take a moment to wind down after its stop request.
            while (!log->release) {
                std::this_thread::sleep_for(1ms);
            }
            return 0;
        });
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    EXPECT_TRUE(idle(ui));
    ui.start_btn->click();
    EXPECT_TRUE(running(ui));
    ASSERT_TRUE(wait_until([&] { return log->started.load(); }));

    ui.stop_btn->click();
    EXPECT_FALSE(ui.stop_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return log->saw_stop.load(); }));
    // Handles whatever is already queued, so that a Start button enabled too early would show up
    // in the next check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ui.start_btn->isEnabled()) << "Start before the job has ended";

    log->release = true;
    ASSERT_TRUE(wait_until([&] { return idle(ui); }));
    EXPECT_TRUE(wait_until([&] { return ui.live_workers() == 0; }));
}

// Makes two workers overlap: the first ignores its stop request while a second one is already
// running.
TEST(RunControl, ButtonsFollowTheLatestWorkerOnly) {
    auto log = std::make_shared<JobLog>();
    // exchange(false) returns true to the first call and false to the second, so one registered
    // job behaves in two ways according to the order of its calls.
    auto first_call = std::make_shared<std::atomic<bool>>(true);
    const std::string job = orvane::test::register_job(
        [log, first_call](const ParameterSet& p, std::stop_token stop) {
            log->record(p);
            if (first_call->exchange(false)) {
                while (!log->release) {  // ignores its stop request
                    std::this_thread::sleep_for(1ms);
                }
                return 0;
            }
            orvane::sleep_for(stop, 30s);
            return 0;
        });
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return log->call_count() == 1; }));
    ui.stop_btn->click();
    // Called directly because the Start button is still disabled while the first worker winds
    // down, and a click on a disabled button does nothing.
    ui.start_fn();
    ASSERT_TRUE(wait_until([&] { return log->call_count() == 2; }));
    EXPECT_EQ(ui.live_workers(), 2u);

    // Ends the first worker alone; the second does not look at release and sleeps on its own stop
    // token.
    log->release = true;
    ASSERT_TRUE(wait_until([&] { return ui.live_workers() == 1; }));
    EXPECT_TRUE(running(ui)) << "the earlier worker's end must not touch the buttons";

    // Stop now reaches the second worker and cuts its 30 s sleep short, which takes the count from
    // 1 to 0.
    ui.stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.live_workers() == 0; }));
}

TEST(RunControl, FailuresAreLoggedRedAndTheDialogStaysUsable) {
    auto log = std::make_shared<JobLog>();
    // The return type has to be written out: a lambda without a return statement would otherwise
    // be deduced as void.
    const std::string job = orvane::test::register_job([log](const ParameterSet& p, std::stop_token) -> int {
        log->record(p);
        // The angle brackets show that the pane treats the message as plain text; taken for
        // markup, "<here>" would be missing from the expected entry.
        throw std::runtime_error("the job broke <here>");
    });
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && pane_lines(*ui.log_text_box).size() == 2; }));
    EXPECT_EQ(entries(ui), (std::vector<std::string>{"ERROR | Unexpected error executing program:",
                                                     "ERROR | the job broke <here>"}));
    // The first text fragment of the last block carries the colour of the newest line, here the
    // exception's message.
    const QTextCharFormat format =
        ui.log_text_box->document()->lastBlock().begin().fragment().charFormat();
    EXPECT_EQ(format.foreground().color(), QColor("red"));
}

// The second and third rows both hold text that is no number, but the log gets the heading and one
// message, for the second row.
TEST(RunControl, FirstFailingConversionStopsTheRun) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(returns_at_once(log));
    ResourceDir dir(layout_for(job, R"(  - {type: input-field, label: ok, parameter-name: a, parameter-type: int, default: '1'}
  - {type: input-field, label: bad, parameter-name: b, parameter-type: int, default: 'abc'}
  - {type: input-field, label: worse, parameter-name: c, parameter-type: double, default: 'x1'}
)"));
    std::string failure;
    try {
        // Takes the expected message from the converter itself, so the test compares the two
        // without fixing the wording.
        orvane::ui::convert_integer(std::string("abc"));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // An empty text would mean that nothing was thrown, and the comparison below would then expect
    // a bare "ERROR | ".
    ASSERT_FALSE(failure.empty());

    OrvaneUI ui(dir.path());
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.live_workers() == 0; }));
    EXPECT_EQ(log->call_count(), 0u);
    EXPECT_EQ(entries(ui),
              (std::vector<std::string>{"ERROR | Error parsing inputs:", "ERROR | " + failure}));
}

TEST(RunControl, TheRejectedFieldHasTheFocusAndARedFrameUntilItsTextChangesOrTheNextStart) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(returns_at_once(log));
    ResourceDir dir(layout_for(job, R"(  - {type: input-field, label: ok, parameter-name: a, parameter-type: int, default: '1'}
  - {type: input-field, label: bad, parameter-name: b, parameter-type: int, default: 'abc'}
  - {type: input-field, label: text, parameter-name: c}
)"));
    OrvaneUI ui(dir.path());
    ui.show();
    auto* first = qobject_cast<QLineEdit*>(ui.fn_inputs[0].value.data());
    auto* second = qobject_cast<QLineEdit*>(ui.fn_inputs[1].value.data());
    auto* third = qobject_cast<QLineEdit*>(ui.fn_inputs[2].value.data());
    ASSERT_TRUE(first != nullptr && second != nullptr && third != nullptr);
    // Renders the field and looks at the left and right edge at half height. For an image of 100
    // by 20 these are the pixels (0, 10) and (99, 10).
    const auto framed_red = [](QLineEdit* edit) {
        const QImage image = edit->grab().toImage();
        return image.pixelColor(0, image.height() / 2) == QColor(Qt::red) &&
               image.pixelColor(image.width() - 1, image.height() / 2) == QColor(Qt::red);
    };
    // Puts the focus on a field that is not going to be rejected, so that its move to the second
    // field can be seen.
    third->setFocus();
    EXPECT_FALSE(framed_red(second));

    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.rejected_input() != nullptr; }));
    EXPECT_EQ(entries(ui), (std::vector<std::string>{"ERROR | Error parsing inputs:",
                                                     "ERROR | invalid literal for int: 'abc'"}));
    EXPECT_EQ(ui.rejected_input(), second);
    // Asks the window which child holds its focus; hasFocus() on the field would also need the
    // window to be the active one.
    EXPECT_EQ(ui.focusWidget(), second);
    EXPECT_TRUE(framed_red(second));
    EXPECT_FALSE(framed_red(first));

    // Typing elsewhere leaves it; the next Start clears it, and this time the
    // first field is the one rejected.
    first->setText("x");
    // "x" is no integer either, but the text is converted at Start and not while typing, so the
    // second field is still the rejected one.
    EXPECT_TRUE(framed_red(second));
    ui.start_btn->click();
    // The first field now fails before the second is reached, so the mark moves there and the
    // second field's frame goes.
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.rejected_input() == first; }));
    EXPECT_FALSE(framed_red(second));
    EXPECT_TRUE(framed_red(first));
    EXPECT_EQ(ui.focusWidget(), first);

    // Any change of its own text clears it.
    first->setText("2");
    // Checked without waiting: setText emits its change signal directly, and the mark is gone when
    // it returns.
    EXPECT_EQ(ui.rejected_input(), nullptr);
    EXPECT_FALSE(framed_red(first));
    // The field must be left without any style sheet, not just with a frame of another colour.
    EXPECT_EQ(first->styleSheet(), "");
    // Neither of the two Starts got as far as calling the job.
    EXPECT_EQ(log->call_count(), 0u);
}

TEST(RunControl, QuitDuringARunStopsTheJobAndEndsTheLoopWithZero) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(until_stopped(log));
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    // Queued for the event loop, since exec() below blocks and the click has to happen inside it.
    QTimer::singleShot(0, ui.start_btn, &QPushButton::click);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Quit waits until the job has recorded its call; pressed earlier, it might not meet a
        // running job.
        if (log->started) {
            ui.quit_btn->click();
        }
    });
    poll.start(10);
    // Ends the loop if Quit does not; 99 cannot be mistaken for the expected 0.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    poll.stop();
    // Gives the job up to 5 s to end, so that saw_stop is settled before it is read.
    EXPECT_TRUE(ui.stop_jobs(5s));
    EXPECT_TRUE(log->saw_stop);
}

// An ExitRequest thrown by the job must become the event loop's return value, here 3, and not a
// failure in the log.
TEST(RunControl, ExitRequestFromTheJobEndsTheLoopWithItsStatus) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job([log](const ParameterSet& p, std::stop_token) -> int {
        log->record(p);
        throw orvane::ExitRequest{3};
    });
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    QTimer::singleShot(0, ui.start_btn, &QPushButton::click);
    QTimer::singleShot(30000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 3);
    EXPECT_TRUE(ui.stop_jobs(5s));
    ASSERT_TRUE(wait_until([&] { return idle(ui); }));
    EXPECT_EQ(entries(ui), std::vector<std::string>{}) << "neither failure handler may catch it";
}

TEST(RunControl, ClosingTheDialogStopsItsRunningJob) {
    auto log = std::make_shared<JobLog>();
    const std::string job = orvane::test::register_job(until_stopped(log));
    ResourceDir dir(layout_for(job));
    // Held by pointer so that reset() destroys the dialog at a chosen moment and the test can time
    // it.
    auto ui = std::make_unique<OrvaneUI>(dir.path());
    ui->start_btn->click();
    ASSERT_TRUE(wait_until([&] { return log->started.load(); }));
    const auto begin = std::chrono::steady_clock::now();
    ui.reset();
    // Read straight after reset() without waiting, so destroying the dialog must both request the
    // stop and wait for the job to end.
    EXPECT_TRUE(log->saw_stop);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// Under the pane, the line the job publishes; the next Start clears it, and a
// job that publishes nothing shows none.
TEST(StatusLine, ShowsTheJobsNewestLineUntilTheNextStart) {
    struct Steps {
        // 0 means nothing is published yet, 1 that the first line is out, and 2 that the test has
        // seen it and the job may go on.
        std::atomic<int> step{0};
        // Turned off for the second run, in which the job returns without publishing.
        std::atomic<bool> publish{true};
    };
    auto steps = std::make_shared<Steps>();
    const std::string job = orvane::test::register_job([steps](const ParameterSet&, std::stop_token stop) {
        if (!steps->publish) {
            return 0;
        }
        const auto status = orvane::status::status_board().publisher();
        status.publish("Feed connected since 14:02");
        steps->step = 1;
        // Holds the first line until the test has seen it; otherwise the second could replace it
        // between two polls. The stop check keeps the job from hanging here if the dialog closes
        // first.
        while (steps->step == 1 && !stop.stop_requested()) {
            std::this_thread::sleep_for(1ms);
        }
        status.publish("Reconnecting in 8 s (attempt 3)");
        orvane::sleep_for(stop, 30s);
        return 0;
    });
    ResourceDir dir(layout_for(job));
    OrvaneUI ui(dir.path());
    ui.show();
    ASSERT_NE(ui.status_label, nullptr);
    int pane_row = 0, label_row = 0, column = 0, row_span = 0, column_span = 0, unused = 0;
    // A pane at row r that spans s rows must have the label at row r + s. The second call
    // overwrites column, so the check for 0 concerns the label, and unused takes the values nobody
    // needs.
    ui.main_layout->getItemPosition(ui.main_layout->indexOf(ui.log_text_box), &pane_row, &column, &row_span, &unused);
    ui.main_layout->getItemPosition(ui.main_layout->indexOf(ui.status_label), &label_row, &column, &unused,
                                    &column_span);
    EXPECT_EQ(label_row, pane_row + row_span);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(column_span, 5);
    EXPECT_TRUE(ui.status_label->status().isEmpty());

    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return ui.status_label->status() == "Feed connected since 14:02"; }));
    EXPECT_EQ(ui.status_label->text(), "Feed connected since 14:02");
    steps->step = 2;
    ASSERT_TRUE(wait_until([&] { return ui.status_label->status() == "Reconnecting in 8 s (attempt 3)"; }));
    EXPECT_EQ(ui.status_label->textFormat(), Qt::PlainText);

    // The job's last line stays after its end; the next job starts without one.
    ui.stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.live_workers() == 0; }));
    EXPECT_EQ(ui.status_label->status(), "Reconnecting in 8 s (attempt 3)");
    // Must come before the click, because the job reads it as its first step.
    steps->publish = false;
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && ui.live_workers() == 0; }));
    EXPECT_TRUE(wait_until([&] { return ui.status_label->status().isEmpty(); }));
    EXPECT_EQ(ui.status_label->text(), "");
}

// A job logs the hidden field's value in each of its forms at every level: no
// form reaches the pane or the log file, which gets every line of the pane in
// the same format.
TEST(LogFile, GetsThePanesLinesAndNeitherShowsTheHiddenValueInAnyForm) {
    const std::string& token = orvane::test::SECRET_TOKEN;
    // Stays 0 while the job is still logging, then holds the number of lines it wrote.
    auto logged = std::make_shared<std::atomic<int>>(0);
    const std::string job = orvane::test::register_job([logged](const ParameterSet& parameters, std::stop_token) {
        auto logger = orvane::log::get_logger("log_file_job");
        *logged = orvane::test::log_in_every_form(*logger, std::get<std::string>(parameters.at("accessToken")));
        return 0;
    });
    ResourceDir dir(layout_for(job, "  - {type: input-field, label: Token, parameter-name: accessToken, hidden: true}\n"
                                    "  - {type: input-field, label: Host, parameter-name: host, default: h}\n"));
    const orvane::test::TempDir folder("orvane-log-file");
    const auto file = folder.path() / "state" / "orvane-accelerator.log";
    // Opened before the dialog and the job exist, so the file can receive the same lines as the
    // pane from the first one on.
    auto sink = orvane::log::open_log_file(file);
    {
        OrvaneUI ui(dir.path());
        // The value is typed in after the dialog is built, so masking must use the field's current
        // text and not a default from the layout.
        qobject_cast<QLineEdit*>(ui.fn_inputs[0].value.data())->setText(QString::fromStdString(token));
        ui.start_btn->click();
        ASSERT_TRUE(wait_until([&] {
            // The pane may lag behind the job, so idle buttons are not enough; its line count must
            // also reach the number the job reported.
            return idle(ui) && *logged > 0 && pane_lines(*ui.log_text_box).size() == static_cast<std::size_t>(*logged);
        }));
        // Without the flush, lines still buffered could be missing when the file is read. The sink
        // is then removed, so that later tests do not write to this file.
        sink->flush();
        orvane::log::remove_shared_sink(sink);

        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        std::vector<std::string> pane;
        for (const auto& line : pane_lines(*ui.log_text_box)) {
            pane.push_back(line.toStdString());
        }
        // Compares whole lines, time stamps included, so both outputs must carry the same text in
        // the same order.
        EXPECT_EQ(lines, pane);
        // Level names are padded to seven characters, as in "INFO   "; CRITICAL has eight and goes
        // unpadded.
        const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (DEBUG  |INFO   |WARNING|ERROR  |CRITICAL) \| .*)");
        for (const auto& line : lines) {
            EXPECT_TRUE(std::regex_match(line, format)) << line;
            EXPECT_EQ(orvane::test::forms_in(line, token), std::vector<std::string>{}) << line;
        }
        // Guards against masking too much: a line that was dropped or blanked would contain no
        // form either. Here the text around the value has to survive, with "***" in its three
        // places.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.ends_with("| CRITICAL | form [***] in GET /ws?token=*** and {\"token\": \"***\"}");
        }));
    }
}

}  // namespace

namespace job_modules {

// A resource folder whose jobs/ holds a copy of the test module `kind`
// (test-job-<kind>.so), with a layout that names its "run".
struct ModuleDir {
    // For the kind "ok" the module is "test-job-ok", the layout names "test-job-ok.run" and the
    // file is jobs/test-job-ok.so.
    explicit ModuleDir(const std::string& kind)
        : module("test-job-" + kind), dir(layout_for(module + ".run")) {
        std::filesystem::create_directories(dir.path() / "jobs");
        const std::string file = module + orvane::JobRegistry::MODULE_SUFFIX;
        // Throws if the built module is not there, so the test fails here and not later with a
        // misleading load error.
        std::filesystem::copy_file(std::filesystem::path(ORVANE_TEST_JOBS_DIR) / file, dir.path() / "jobs" / file);
    }
    std::filesystem::path file() const {
        return dir.path() / "jobs" / (module + orvane::JobRegistry::MODULE_SUFFIX);
    }
    // Must stay above dir: members are initialised in the order of declaration, and dir's layout
    // is made from module.
    std::string module;
    ResourceDir dir;
};

// The module file is only checked while the dialog is built; it loads once
// the dialog has been painted, and Start waits for it.
TEST(JobModules, ModuleLoadsAfterTheFirstPaintAndThenRuns) {
    ModuleDir jobs("ok");
    OrvaneUI ui(jobs.dir.path());
    EXPECT_FALSE(ui.job_ready());
    EXPECT_FALSE(ui.start_btn->isEnabled());
    // Building the dialog must not have loaded the module yet; the dialog has not been shown at
    // this point.
    ASSERT_FALSE(orvane::JobRegistry::instance().has_module(jobs.module));
    ui.start_when_restored();  // pressed once the module is there
    ui.show();
    ASSERT_TRUE(wait_until([&] { return ui.job_ready(); }));
    // The test never clicks Start, so this line in the pane proves that the start asked for
    // earlier was kept until the module was ready.
    ASSERT_TRUE(wait_until([&] {
        const auto lines = entries(ui);
        return std::find(lines.begin(), lines.end(), "INFO | module job ran with 0 parameters") != lines.end();
    })) << ::testing::PrintToString(entries(ui));
    ASSERT_TRUE(wait_until([&] { return idle(ui); }));
    const auto lines = entries(ui);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG | Loaded job module " + jobs.file().string()),
              lines.end());
}

TEST(JobModules, ModuleThatCannotLoadIsAnErrorLineAndStartStaysDisabled) {
    ModuleDir jobs("missing-library");
    OrvaneUI ui(jobs.dir.path());
    bool finished = false;
    // Starts as true, the opposite of the expected result, so that false can only have come from
    // the signal.
    bool loaded = true;
    // Connected before show(), because the load follows the first paint and its signal could
    // otherwise be missed.
    QObject::connect(&ui, &OrvaneUI::job_load_finished, [&](bool ok) {
        finished = true;
        loaded = ok;
    });
    // A start is left pending on purpose: after the failed load it must not run, which the check
    // for no live workers confirms.
    ui.start_when_restored();
    ui.show();
    ASSERT_TRUE(wait_until([&] { return finished; }));
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(ui.start_btn->isEnabled());
    EXPECT_FALSE(ui.stop_btn->isEnabled());
    EXPECT_TRUE(ui.quit_btn->isEnabled());
    // Lets log lines still queued for the pane arrive before they are read.
    QCoreApplication::processEvents();
    const auto lines = entries(ui);
    ASSERT_FALSE(lines.empty());
    // The loader's text names the library that the module depends on, while the part before it
    // names the module's own file.
    EXPECT_EQ(lines.back(), "ERROR | Cannot load function " + jobs.module + ".run: Cannot load job module '" +
                                jobs.file().string() +
                                "': liborvane_test_gone.so: cannot open shared object file: No such file or directory");
    EXPECT_EQ(ui.live_workers(), 0u);
    // Loading is tried once; the file's fault is in the log.
    ui.load_job();
    // A second attempt would add lines, so an unchanged count shows that the call did nothing
    // visible.
    EXPECT_EQ(entries(ui).size(), lines.size());
}

// A missing file is found while the dialog is being built and throws from the constructor, whereas
// a file that exists but cannot load is reported later in the pane.
TEST(JobModules, MissingModuleFileIsALayoutError) {
    ResourceDir dir(layout_for("test-job-nowhere.run"));
    try {
        OrvaneUI ui(dir.path());
        FAIL() << "built";
    } catch (const orvane::ui::OrvaneUIException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load function test-job-nowhere.run: No module named 'test-job-nowhere': "
                                         "no module file '" + (dir.path() / "jobs" / "test-job-nowhere.so").string() + "'");
    }
}

}  // namespace job_modules
