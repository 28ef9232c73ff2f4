// The log pane in the window: how many lines it shows at first open, that it
// takes the height the window gains, and that long lines wrap.
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>

#include "orvane/log_pane.h"
#include "orvane/orvane_ui.h"
#include "orvane/status_line.h"
#include "ui_test_support.h"

namespace {

using orvane::test::ResourceDir;
using orvane::test::TestStorage;
using orvane::test::visible_lines;
using orvane::test::wait_until;
using orvane::ui::OrvaneUI;

std::string idle_job() {
    static const std::string job = orvane::test::register_job([](const auto&, auto) { return 0; });
    return job;
}

// The font of a desktop without a theme of its own (Qt's generic X11 theme:
// Sans Serif, 9 points), in place of the offscreen platform's 12 points, with
// which the shipped layout's text row alone would be wider than 750 pixels.
class LogPaneOnADesktop : public testing::Test {
protected:
    void SetUp() override { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }
    void TearDown() override { QApplication::setFont(saved_); }

private:
    QFont saved_ = QApplication::font();
};

// Shows the dialog fitted to `screen` and fills its pane with more short
// lines than it can show, the first at the top.
void show_fitted(OrvaneUI& ui, const QRect& screen) {
    ui.fit_to_screen(screen);
    ui.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < 60; ++i) {
        ui.write_to_log(QStringLiteral("2024-05-01 10:00:00,123 | INFO    | line %1").arg(i));
    }
    QCoreApplication::processEvents();
    ui.log_text_box->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
}

// The room kept for a window frame; the dialog and its frame fit the screen.
int frame_allowance(const OrvaneUI& ui) {
    return ui.style()->pixelMetric(QStyle::PM_TitleBarHeight) +
           2 * ui.style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
}

TEST_F(LogPaneOnADesktop, TheShippedLayoutShowsAtLeastTwelveLinesOnA1280x1024Screen) {
    ResourceDir dir(orvane::test::shipped_layout(idle_job()));
    TestStorage storage;
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    show_fitted(ui, QRect(0, 0, 1280, 1024));
    EXPECT_EQ(ui.width(), 750);
    EXPECT_GE(visible_lines(*ui.log_text_box), 12);
    EXPECT_LE(ui.height() + frame_allowance(ui), 1024);
}

TEST_F(LogPaneOnADesktop, ALayoutAsksForItsOwnNumberOfLines) {
    const struct {
        const char* key;
        int lines;
    } cases[] = {{"", 12}, {", log-lines: 4", 4}, {", log-lines: 20", 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ResourceDir dir("title: t\nfn-path: " + idle_job() +
                        "\nlayout:\n  - {type: input-field, label: Host, parameter-name: host}\n"
                        "  - {type: log" + c.key + "}\n  - {type: start-quit-buttons}\n");
        OrvaneUI ui(dir.path());
        show_fitted(ui, QRect(0, 0, 1280, 1024));
        EXPECT_EQ(visible_lines(*ui.log_text_box), c.lines);
    }
}

TEST_F(LogPaneOnADesktop, OnASmallScreenTheWindowStaysWithinAndThePaneKeepsFourLines) {
    const struct {
        QRect screen;
        bool fits;  // the rows themselves fit on the screen
    } cases[] = {{QRect(0, 0, 1024, 600), true}, {QRect(0, 0, 640, 400), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen.height());
        ResourceDir dir(orvane::test::shipped_layout(idle_job()));
        TestStorage storage;
        OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
        show_fitted(ui, c.screen);
        if (c.fits) {
            EXPECT_LE(ui.width(), c.screen.width());
            EXPECT_LE(ui.height() + frame_allowance(ui), c.screen.height());
        }
        EXPECT_GE(visible_lines(*ui.log_text_box), orvane::ui::LogPane::MIN_LINES);
    }
}

TEST_F(LogPaneOnADesktop, TakesAllTheHeightTheWindowGains) {
    ResourceDir dir(orvane::test::shipped_layout(idle_job()));
    TestStorage storage;
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    show_fitted(ui, QRect(0, 0, 1280, 1024));
    const QRect pane = ui.log_text_box->geometry();
    const QRect status = ui.status_label->geometry();
    const int buttons_below = ui.height() - ui.start_btn->geometry().top();
    const int first_lines = visible_lines(*ui.log_text_box);

    ui.resize(ui.width(), ui.height() + 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.log_text_box->geometry().top(), pane.top());
    EXPECT_EQ(ui.log_text_box->height(), pane.height() + 200);
    EXPECT_EQ(ui.status_label->height(), status.height());
    EXPECT_EQ(ui.height() - ui.start_btn->geometry().top(), buttons_below);
    EXPECT_GT(visible_lines(*ui.log_text_box), first_lines + 10);
}

TEST_F(LogPaneOnADesktop, LongLinesWrapAtThePanesWidthAndNeverScrollSideways) {
    ResourceDir dir("title: t\nfn-path: a.b\nlayout:\n  - {type: log}\n");
    OrvaneUI ui(dir.path());
    ui.show();
    const QString words = QStringLiteral("word ").repeated(60);
    const QString no_blanks = QStringLiteral("x").repeated(400);
    const QString lines[] = {
        "2024-05-01 10:00:00,123 | INFO    | " + words,
        "2024-05-01 10:00:00,123 | INFO    | " + no_blanks,
        "2024-05-01 10:00:00,123 | ERROR   | " + words,
        "2024-05-01 10:00:00,123 | WARNING | " + no_blanks,
    };
    for (const auto& line : lines) {
        ui.write_to_log(line);
    }
    QCoreApplication::processEvents();
    int index = 0;
    for (QTextBlock block = ui.log_text_box->document()->begin(); block.isValid(); block = block.next()) {
        SCOPED_TRACE(index++);
        const QTextLayout* layout = block.layout();
        ASSERT_NE(layout, nullptr);
        EXPECT_GT(layout->lineCount(), 1);
        for (int line = 0; line < layout->lineCount(); ++line) {
            EXPECT_LE(layout->lineAt(line).naturalTextWidth(), ui.log_text_box->viewport()->width()) << line;
        }
    }
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(ui.log_text_box->horizontalScrollBar()->isVisible());
}

}  // namespace
