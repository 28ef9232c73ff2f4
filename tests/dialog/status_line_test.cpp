// The status line under the log pane: its line is there from the start, a
// reconnect wait counts down in it, and a long text is elided.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include "orvane/agent_status.h"
#include "orvane/orvane_ui.h"
#include "orvane/status_board.h"
#include "orvane/status_line.h"
#include "ui_test_support.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::ResourceDir;
using orvane::test::TestStorage;
using orvane::test::wait_until;
using orvane::ui::OrvaneUI;

// The job is registered on the first call and its path reused after that, so tests in the same
// process share one module. It returns 0 at once and is there because the layout has to name a
// job.
std::string idle_job() {
    static const std::string job = orvane::test::register_job([](const auto&, auto) { return 0; });
    return job;
}

// Where everything of the window is.
std::vector<QRect> geometries(const OrvaneUI& ui) {
    // A child's rectangle is relative to its parent, so the window's own rectangle is included to
    // notice it moving or growing as a whole.
    return {ui.geometry(), ui.log_text_box->geometry(), ui.status_label->geometry(), ui.start_btn->geometry(),
            ui.stop_btn->geometry(), ui.quit_btn->geometry()};
}

// The status board is shared by the whole process. Resetting it before and after a test keeps a
// line published by one test from showing up in the next window.
class StatusLineTest : public testing::Test {
protected:
    void SetUp() override { orvane::status::status_board().reset(); }
    void TearDown() override { orvane::status::status_board().reset(); }

    ResourceDir dir{orvane::test::shipped_layout(idle_job())};
    TestStorage storage;
};

TEST_F(StatusLineTest, NothingMovesWhenTheFirstLineShows) {
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ui.show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(ui.status_label->status().isEmpty());
    EXPECT_TRUE(ui.status_label->isVisible());
    EXPECT_GT(ui.status_label->height(), 0);
    // The reference is taken after the show events are processed, when the layout has settled.
    const auto before = geometries(ui);

    orvane::status::status_board().publisher().publish("Feed connected since 14:02; no runs since Start");
    ASSERT_TRUE(wait_until([&] { return !ui.status_label->status().isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.status_label->text(), "Feed connected since 14:02; no runs since Start");
    EXPECT_EQ(geometries(ui), before);

    // Nor when it goes.
    orvane::status::status_board().reset();
    ASSERT_TRUE(wait_until([&] { return ui.status_label->status().isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(geometries(ui), before);
}

TEST_F(StatusLineTest, AReconnectWaitCountsDownEachSecond) {
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ui.show();
    orvane::status::AgentStatusReporter reporter(orvane::status::status_board().publisher());
    // The wait is not a whole number of seconds: 2600 ms is expected to show first as 3 s, then as
    // 2 s and 1 s.
    reporter.reconnecting(2600ms, 3);

    std::vector<QString> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            // The same text is seen on many polls, so a line is recorded just when it differs from
            // the last one, and the empty line before the first report is skipped. Polls follow
            // each other within milliseconds, so a text that stands for a fraction of a second is
            // still caught.
            const QString line = ui.status_label->status();
            if (!line.isEmpty() && (shown.empty() || shown.back() != line)) {
                shown.push_back(line);
            }
            return shown.size() >= 3;
        },
        10s));
    EXPECT_EQ(shown, (std::vector<QString>{"Reconnecting in 3 s (attempt 3); no runs since Start",
                                           "Reconnecting in 2 s (attempt 3); no runs since Start",
                                           "Reconnecting in 1 s (attempt 3); no runs since Start"}));
}

TEST_F(StatusLineTest, ALineTooLongForTheWindowIsElidedInTheMiddleWithTheWholeTextAsTooltip) {
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ui.show();
    QCoreApplication::processEvents();
    const auto before = geometries(ui);
    // The line has 28 + 400 + 41 = 469 characters, meant to be far wider than the label.
    const QString line = QStringLiteral("Feed connected since 14:02; ") + QStringLiteral("runs ").repeated(80) +
                         QStringLiteral("; last run: instance 4711 PASSED at 14:10");
    orvane::status::status_board().publisher().publish(line.toStdString());
    // status() holds the whole line while text() holds what is displayed, so the wait compares the
    // former.
    ASSERT_TRUE(wait_until([&] { return ui.status_label->status() == line; }));
    QCoreApplication::processEvents();

    const QString text = ui.status_label->text();
    EXPECT_TRUE(text.startsWith("Feed connected since 14:02; ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("PASSED at 14:10")) << text.toStdString();
    EXPECT_TRUE(text.contains(QChar(0x2026))) << text.toStdString();
    // The elided text is measured in the label's own font against the area inside its margins.
    EXPECT_LE(ui.status_label->fontMetrics().horizontalAdvance(text), ui.status_label->contentsRect().width());
    EXPECT_EQ(ui.status_label->toolTip(), line);
    EXPECT_EQ(geometries(ui), before);

    // A wider window shows more of it.
    ui.resize(ui.width() + 300, ui.height());
    QCoreApplication::processEvents();
    // The label must elide again from the whole line after a resize, not from the text it had
    // already shortened.
    EXPECT_GT(ui.status_label->text().size(), text.size());
}

}  // namespace
