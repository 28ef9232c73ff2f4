/*
 * Checks how lines get into the log pane and how they look there. One group of tests calls
 * write_to_log directly and reads colour, text and scroll position back from the pane's document.
 * The other logs through loggers: a line from the interface thread must be in the pane when the
 * call returns, while lines from a worker thread wait for the event loop. Where a logger writes
 * depends on whether a pane existed when it was created, so the order in which a test makes its
 * window and its loggers matters.
 */
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QTextBlock>

#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"
#include "orvane/logging.h"
#include "orvane/ui_logger.h"
#include "ui_test_support.h"

namespace {

using orvane::test::pane_lines;
using orvane::test::ResourceDir;
using orvane::test::wait_until;
using orvane::ui::OrvaneUI;

// The tests using this layout neither register nor start the job a.b.
const std::string LOG_ONLY = "title: t\nfn-path: a.b\nlayout:\n  - {type: log}\n";

// The counter is shared by all stems, so asking twice for the same stem still gives two names,
// such as bridge_worker_4 and bridge_worker_5. It is a plain int, so call this from one thread.
std::string unique_name(const char* stem) {
    static int next = 0;
    return std::string(stem) + "_" + std::to_string(next++);
}

// How one block of the pane is shown: its text, its colour ("" when it has
// none of its own) and whether it is bold.
struct Shown {
    QString text;
    QString colour;
    bool bold;
};

// The format is read from the block's first fragment, so a line of mixed formats would be judged
// by its beginning.
Shown shown(const QTextBlock& block) {
    const QTextCharFormat format = block.begin().fragment().charFormat();
    // Asking for the property first tells a line without a colour from a black one: an unset
    // foreground brush would also report black.
    return {block.text(),
            format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().name()
                                                             : QString(),
            format.fontWeight() == QFont::Bold};
}

Shown last_block(const OrvaneUI& ui) {
    return shown(ui.log_text_box->document()->lastBlock());
}

TEST(LogPane, LinesAreColouredByTheWordsTheyContain) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    const QString red = QColor("red").name();
    const QString orange = QColor("orange").name();
    // The words count wherever they stand in the line, not just in the level column. ERROR wins
    // over WARNING when both occur, case matters, and CRITICAL by itself gets no colour.
    const struct {
        QString line;
        QString colour;
    } cases[] = {
        {"2024-05-01 10:00:00,123 | ERROR   | Could not decode incoming message", red},
        {"2024-05-01 10:00:00,123 | INFO    | plain progress", ""},
        {"2024-05-01 10:00:00,123 | WARNING | careful", orange},
        {"2024-05-01 10:00:00,123 | CRITICAL | boom", ""},
        {"2024-05-01 10:00:00,123 | INFO    | says ERROR and WARNING", red},
        {"2024-05-01 10:00:00,123 | INFO    | says WARNING only", orange},
        {"2024-05-01 10:00:00,123 | INFO    | lower-case error is plain", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        ui.write_to_log(c.line);
        const Shown block = last_block(ui);
        EXPECT_EQ(block.text, c.line);
        EXPECT_EQ(block.colour, c.colour);
        EXPECT_EQ(block.bold, !c.colour.isEmpty());
    }
    // One block per line also means that the first line fills the block an empty document starts
    // with, leaving no blank line on top.
    EXPECT_EQ(ui.log_text_box->document()->blockCount(), static_cast<int>(std::size(cases)));
}

TEST(LogPane, ColouredLinesShowTheirTextExactlyAsWritten) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    // These lines would change if they were taken as HTML, if blanks were collapsed, or if the
    // line served as a template for QString::arg.
    const QString lines[] = {
        "2024-05-01 10:00:00,123 | ERROR   | <b>bold?</b> & <font color=green>green?</font> &amp;",
        "2024-05-01 10:00:00,123 | WARNING | </pre><pre>  two  blanks, a tab\there  ",
        "2024-05-01 10:00:00,123 | ERROR   | %1 %2 stays",
    };
    for (const auto& line : lines) {
        ui.write_to_log(line);
        EXPECT_EQ(last_block(ui).text, line);
    }

    // A line break makes two blocks, but the colour is chosen for the whole message: the second
    // block is red although ERROR stands in the first.
    ui.write_to_log("2024-05-01 10:00:00,123 | ERROR   | first line\nsecond <line>");
    const auto all = pane_lines(*ui.log_text_box);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "2024-05-01 10:00:00,123 | ERROR   | first line");
    EXPECT_EQ(all.back(), "second <line>");
    EXPECT_EQ(last_block(ui).colour, QColor("red").name());
}

TEST(LogPane, KeepsTheNewestLinesWithTheirColours) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    const int extra = 10;
    const int total = OrvaneUI::LOG_MAX_LINES + extra;
    for (int i = 0; i < total; ++i) {
        ui.write_to_log(QStringLiteral("line %1%2").arg(i).arg(i % 1000 == 7 ? " ERROR" : ""));
    }
    QCoreApplication::processEvents();
    const QTextDocument* document = ui.log_text_box->document();
    ASSERT_EQ(document->blockCount(), OrvaneUI::LOG_MAX_LINES);
    EXPECT_EQ(document->firstBlock().text(), QStringLiteral("line %1").arg(extra));
    EXPECT_EQ(document->lastBlock().text(), QStringLiteral("line %1").arg(total - 1));
    // Finds the highest line number below total that leaves 7 when divided by 1000. With a limit
    // of 20000, for example, total is 20010, 20002 / 1000 * 1000 + 7 gives 20007, and that line is
    // now block 19997 because ten blocks are gone.
    const int last_red = (total - 1 - 7) / 1000 * 1000 + 7;
    const Shown red = shown(document->findBlockByNumber(last_red - extra));
    EXPECT_TRUE(red.text.endsWith(" ERROR")) << red.text.toStdString();
    EXPECT_EQ(red.colour, QColor("red").name());
    EXPECT_EQ(shown(document->firstBlock()).colour, "");
}

TEST(LogPane, FollowsTheNewestLine) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    ui.show();
    for (int i = 0; i < 300; ++i) {
        ui.write_to_log(QStringLiteral("line %1").arg(i));
        // Processing events now and then lets the pane lay out and scroll while lines are still
        // coming, as in a running dialog.
        if (i % 50 == 0) {
            QCoreApplication::processEvents();
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.log_text_box->textCursor().blockNumber(), 299);
    EXPECT_TRUE(ui.log_text_box->viewport()->rect().contains(ui.log_text_box->cursorRect()))
        << "the newest line is out of view";
}

TEST(LogBridge, InterfaceThreadLinesArriveAtOnceInTheLineFormat) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    auto logger = orvane::log::get_logger(unique_name("bridge_direct"));
    // The message is passed as a finished string, so its braces must come through and not be taken
    // for a format placeholder.
    logger->info(std::string("hello {} <there>"));
    // No events are processed before this read, so the line can be here only if it was delivered
    // within the logging call.
    const auto lines = pane_lines(*ui.log_text_box);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0].toStdString(),
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO    \| hello \{\} <there>)")))
        << lines[0].toStdString();
}

TEST(LogBridge, WorkerThreadLinesArriveInOrderAfterEventsAreProcessed) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    // Lines of different loggers keep the order in which they were logged.
    auto first = orvane::log::get_logger(unique_name("bridge_worker"));
    auto second = orvane::log::get_logger(unique_name("bridge_worker"));
    // The count must not exceed LOG_MAX_LINES: the pane would drop old lines and the wait for this
    // many blocks would time out.
    const int count = 20000;
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) {
            auto& logger = (i / 3) % 2 == 0 ? first : second;
            if (i % 500 == 0) {
                logger->error("line " + std::to_string(i));
            } else {
                logger->debug("line " + std::to_string(i));
            }
        }
    });
    worker.join();
    EXPECT_EQ(ui.log_text_box->document()->isEmpty(), true) << "delivered before the event loop ran";
    ASSERT_TRUE(wait_until([&] { return ui.log_text_box->document()->blockCount() >= count; }));

    const QTextDocument* document = ui.log_text_box->document();
    ASSERT_EQ(document->blockCount(), count);
    int i = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next(), ++i) {
        const std::string expected = "line " + std::to_string(i);
        const std::string text = block.text().toStdString();
        ASSERT_EQ(text.substr(text.size() - expected.size()), expected) << text;
        ASSERT_EQ(shown(block).colour.isEmpty(), i % 500 != 0) << text;
    }
}

TEST(LogBridge, InterfaceThreadLineArrivesAtOnceAfterTheQueuedWorkerLines) {
    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    auto logger = orvane::log::get_logger(unique_name("bridge_mixed"));
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            logger->info("worker " + std::to_string(i));
        }
    }).join();
    // The worker has been joined but its three lines are still queued. This call has to deliver
    // them before its own line, or the pane would show them out of order.
    logger->error("interface");
    const auto lines = pane_lines(*ui.log_text_box);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("worker %1").arg(i))) << lines[i].toStdString();
    }
    EXPECT_TRUE(lines[3].endsWith("| ERROR   | interface")) << lines[3].toStdString();
    EXPECT_EQ(last_block(ui).colour, QColor("red").name());
}

TEST(LogBridge, LoggersCreatedWithoutAPaneWriteToStandardError) {
    auto* app = orvane::ui::QtApp::instance();
    // The logger below must be created while no pane is registered, so a window left over from
    // another test would void the check.
    ASSERT_FALSE(app->log_slot()) << "a dialog of another test is still alive";
    const std::string name = unique_name("bridge_early");
    auto early = orvane::log::get_logger(name);

    ResourceDir dir(LOG_ONLY);
    OrvaneUI ui(dir.path());
    testing::internal::CaptureStderr();
    early->warn("not lost");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("| WARNING | not lost"), std::string::npos) << err;
    // A line queued for the pane would appear now, so the empty document shows that it went to
    // standard error alone.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ui.log_text_box->document()->isEmpty());
}

TEST(LogBridge, SecondLogRowTakesOverEveryLine) {
    std::shared_ptr<spdlog::logger> module_logger;
    const std::string name = unique_name("bridge_module");
    // The start function is expected to run while the window is being built, when the first log
    // pane exists and the second does not. That is why "module started" belongs in the first pane.
    const std::string job = orvane::test::register_job([](const auto&, auto) { return 0; }, [&] {
        module_logger = orvane::log::get_logger(name);
        module_logger->info("module started");
    });
    ResourceDir dir("title: t\nfn-path: " + job +
                    "\nlayout:\n  - {type: log}\n  - {type: start-quit-buttons}\n  - {type: log}\n");
    OrvaneUI ui(dir.path());
    // log_text_box points to the newest pane, so the first one has to be fetched from the grid.
    QPlainTextEdit* first = qobject_cast<QPlainTextEdit*>(ui.main_layout->itemAtPosition(0, 0)->widget());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first, ui.log_text_box);
    ASSERT_TRUE(module_logger);
    module_logger->info("to the newest pane");
    QCoreApplication::processEvents();
    ASSERT_EQ(pane_lines(*first).size(), 1u);
    EXPECT_TRUE(pane_lines(*first)[0].endsWith("module started"));
    ASSERT_EQ(pane_lines(*ui.log_text_box).size(), 1u);
    EXPECT_TRUE(pane_lines(*ui.log_text_box)[0].endsWith("to the newest pane"));
}

}  // namespace
