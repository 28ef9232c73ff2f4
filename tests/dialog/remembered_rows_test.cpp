// A layout with `remember: true`: the values of Start come back in the next
// dialog, the hidden one through the keyring only.
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QMessageBox>

#include "log_capture.h"
#include "orvane/orvane_ui.h"
#include "orvane/remembered_values.h"
#include "ui_test_support.h"

namespace {

using namespace std::chrono_literals;
using orvane::ParameterSet;
using orvane::test::pane_lines;
using orvane::test::ResourceDir;
using orvane::test::TestStorage;
using orvane::test::wait_until;
using orvane::ui::OrvaneUI;

// The parameters of every call of a test job.
struct Calls {
    // Guards the list, as a job may append on a worker's thread while the test polls count().
    std::mutex mutex;
    std::vector<ParameterSet> calls;

    orvane::JobFunction job() {
        // The job keeps a pointer to this object, so a Calls must outlive each dialog that can run
        // its job. The tests declare it before the dialogs, which are then destroyed first.
        return [this](const ParameterSet& parameters, std::stop_token) {
            std::lock_guard lock(mutex);
            calls.push_back(parameters);
            return 0;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    std::string text(std::size_t call, const std::string& name) {
        std::lock_guard lock(mutex);
        // Throws when the call or the name does not exist, and also when the parameter is not
        // text, so it does not suit the int port or the check box.
        return std::get<std::string>(calls.at(call).at(name));
    }
};

// Texts, a file row, a check box and the hidden token, under `remember_line`.
std::string layout(const std::string& job, const std::string& remember_line = "remember: true\n") {
    // The five parameter rows become fn_inputs 0 to 4: host, port, suite, ssl and accessToken. The
    // tests use these indexes with edit() and box(), so a row put between them shifts the numbers.
    return "title: t\nfn-path: " + job + "\n" + remember_line + R"(layout:
  - {type: input-field, label: Host, parameter-name: host, default: prod.example}
  - {type: input-field, label: Port, parameter-name: port, parameter-type: int, default: 443}
  - {type: file-input, label: Suite, parameter-name: suite}
  - {type: check-box, label: TLS, parameter-name: ssl}
  - {type: input-field, label: Token, parameter-name: accessToken, hidden: true}
  - {type: log}
  - {type: start-quit-buttons}
)";
}

QLineEdit* edit(const OrvaneUI& ui, std::size_t index) {
    // Null when the row at this index is not a line edit, as with index 3; an index past the end
    // throws.
    return qobject_cast<QLineEdit*>(ui.fn_inputs.at(index).value.data());
}

QCheckBox* box(const OrvaneUI& ui, std::size_t index) {
    return qobject_cast<QCheckBox*>(ui.fn_inputs.at(index).value.data());
}

bool idle(const OrvaneUI& ui) {
    // This also holds before Start has been pressed, so waits combine it with a count of calls or
    // of keyring entries to be sure that the run took place.
    return ui.start_btn->isEnabled() && ui.live_workers() == 0;
}

std::string file_text(const QString& path) {
    QFile file(path);
    // A file that is missing or cannot be opened reads as empty. A check that some text is absent
    // therefore says little alone, and is paired with one that a value was saved.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST(RememberedRows, TheValuesOfStartAreShownInTheNextDialogAndTheTokenNeverInTheFile) {
    Calls calls;
    const std::string job = orvane::test::register_job(calls.job());
    ResourceDir dir(layout(job));
    TestStorage storage;
    const std::string token = "s3cr3t-token-value";
    {
        OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
        ASSERT_NE(ui.remembered(), nullptr);
        ASSERT_TRUE(wait_until([&] { return !ui.remembered()->restoring(); }));
        edit(ui, 0)->setText("lab.example");
        edit(ui, 1)->setText("8443");
        edit(ui, 2)->setText("/suites/a b.suite");
        box(ui, 3)->setChecked(true);
        edit(ui, 4)->setText(QString::fromStdString(token));
        ui.start_btn->click();
        // The click returns before the job is done, so the test waits until the call is recorded
        // and the dialog is idle again.
        ASSERT_TRUE(wait_until([&] { return idle(ui) && calls.count() == 1; }));
        // The keyring is written apart from the job's run and needs a wait of its own. The dialog
        // stays open until the entry has arrived.
        ASSERT_TRUE(wait_until([&] { return storage.keyring->entries.size() == 1; }));
    }
    EXPECT_EQ(calls.text(0, "accessToken"), token);
    const std::string settings = file_text(storage.settings_file());
    EXPECT_NE(settings.find("lab.example"), std::string::npos) << settings;
    // The first check shows that the file was written at all; only then does the absence of the
    // token mean something.
    EXPECT_EQ(settings.find(token), std::string::npos) << settings;
    EXPECT_EQ(storage.keyring->entries.begin()->second.toStdString(), token);

    // The next dialog shows them: the texts at once, the token once the
    // keyring has answered.
    storage.keyring->hold_reads = true;
    OrvaneUI again(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    EXPECT_EQ(edit(again, 0)->text(), "lab.example");
    EXPECT_EQ(edit(again, 1)->text(), "8443");
    EXPECT_EQ(edit(again, 2)->text(), "/suites/a b.suite");
    EXPECT_TRUE(box(again, 3)->isChecked());
    // While the keyring holds back its answer the token field is empty and restoring() stays true.
    // The other four values are already there, since they do not depend on the keyring.
    EXPECT_EQ(edit(again, 4)->text(), "");
    EXPECT_TRUE(again.remembered()->restoring());
    storage.keyring->release_reads();
    ASSERT_TRUE(wait_until([&] { return !again.remembered()->restoring(); }));
    EXPECT_EQ(edit(again, 4)->text().toStdString(), token);
    EXPECT_EQ(edit(again, 4)->echoMode(), QLineEdit::Password);
}

TEST(RememberedRows, ALayoutWithoutRememberTrueKeepsNothing) {
    // Leaving the key out and setting it to false must act alike. Each pass makes its own Calls
    // and storage, so the counts start from zero and nothing carries over.
    for (const std::string remember_line : {"", "remember: false\n"}) {
        SCOPED_TRACE(remember_line);
        Calls calls;
        const std::string job = orvane::test::register_job(calls.job());
        ResourceDir dir(layout(job, remember_line));
        TestStorage storage;
        {
            OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
            EXPECT_EQ(ui.remembered(), nullptr);
            EXPECT_EQ(ui.forget_btn, nullptr);
            edit(ui, 0)->setText("lab.example");
            edit(ui, 4)->setText("token");
            ui.start_btn->click();
            ASSERT_TRUE(wait_until([&] { return idle(ui) && calls.count() == 1; }));
        }
        OrvaneUI again(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
        // The field shows the layout's default and not the text typed before, and neither the
        // settings file nor a keyring entry has been created.
        EXPECT_EQ(edit(again, 0)->text(), "prod.example");
        EXPECT_FALSE(QFile::exists(storage.settings_file()));
        EXPECT_TRUE(storage.keyring->entries.empty());
    }
}

TEST(RememberedRows, ForgetSitsBesideStart) {
    Calls calls;
    ResourceDir dir(layout(orvane::test::register_job(calls.job())));
    TestStorage storage;
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ASSERT_NE(ui.forget_btn, nullptr);
    EXPECT_EQ(ui.forget_btn->text(), "Forget saved values...");
    ui.show();
    // The layout gives the buttons their final geometry once the window is shown and its events
    // are processed, so the rectangles are read after that.
    QCoreApplication::processEvents();
    const QRect forget = ui.forget_btn->geometry();
    const QRect start = ui.start_btn->geometry();
    EXPECT_EQ(forget.center().y(), start.center().y());
    EXPECT_LT(forget.right(), start.left());
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A button at 0 that
    // is 100 wide has right() 99; with a spacing of 6 the next one starts at 106, and the
    // difference is 7.
    EXPECT_LE(start.left() - forget.right(), ui.main_layout->horizontalSpacing() + 1);
}

// Forget asks first, naming what goes; Cancel changes nothing, OK forgets.
TEST(RememberedRows, ForgetAsksFirstAndOnlyOKForgets) {
    Calls calls;
    const std::string job = orvane::test::register_job(calls.job());
    ResourceDir dir(layout(job));
    TestStorage storage;
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ASSERT_NE(ui.forget_btn, nullptr);
    edit(ui, 0)->setText("lab.example");
    box(ui, 3)->setChecked(true);
    edit(ui, 4)->setText("token");
    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && storage.keyring->entries.size() == 1; }));
    // Taken after the save is complete, these copies of the file, the keyring and the pane's
    // length show later that Cancel changed nothing.
    const std::string saved = file_text(storage.settings_file());
    const auto keyring = storage.keyring->entries;
    const auto pane_size = pane_lines(*ui.log_text_box).size();

    QString title, question;
    // The answer must be arranged before the click, because the question is asked and answered
    // inside it. The callback sees the box while it is still open, so its texts and default button
    // are checked there.
    auto answered = orvane::test::answer_next_question(QMessageBox::Cancel, [&](const QMessageBox& asked) {
        title = asked.windowTitle();
        question = asked.text();
        EXPECT_EQ(asked.textFormat(), Qt::PlainText);
        EXPECT_EQ(asked.defaultButton(), asked.button(QMessageBox::Cancel));
        EXPECT_EQ(asked.button(QMessageBox::Ok)->text(), "Forget");
    });
    ui.forget_btn->click();
    ASSERT_TRUE(*answered);
    EXPECT_EQ(title, "Forget saved values");
    EXPECT_EQ(question, "Forget the values saved for this layout?\n\nThe values entered at the last Start are "
                        "removed from " + storage.settings_file() +
                            ", and the hidden value of \"Token\" from the keyring. The fields show the "
                            "layout's defaults again.");

    // The condition is never true, so this lets events run for the full 200 ms. A change that
    // arrives late would then be caught by the checks below.
    wait_until([] { return false; }, 200ms);
    EXPECT_EQ(edit(ui, 0)->text(), "lab.example");
    EXPECT_TRUE(box(ui, 3)->isChecked());
    EXPECT_EQ(edit(ui, 4)->text(), "token");
    EXPECT_EQ(file_text(storage.settings_file()), saved);
    EXPECT_EQ(storage.keyring->entries, keyring);
    EXPECT_EQ(pane_lines(*ui.log_text_box).size(), pane_size);

    answered = orvane::test::answer_next_question(QMessageBox::Ok);
    ui.forget_btn->click();
    ASSERT_TRUE(*answered);
    // The fields return to the layout's defaults within the click, while the keyring entry goes
    // later and is waited for below.
    EXPECT_EQ(edit(ui, 0)->text(), "prod.example");
    EXPECT_FALSE(box(ui, 3)->isChecked());
    EXPECT_EQ(edit(ui, 4)->text(), "");
    ASSERT_TRUE(wait_until([&] { return storage.keyring->entries.empty(); }));
    const auto lines = pane_lines(*ui.log_text_box);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().indexOf("Saved values forgotten for "), -1) << lines.back().toStdString();

    // A fresh dialog on the same storage proves that the values are gone from where they were
    // kept, and not just from the fields of the first one.
    OrvaneUI again(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    ASSERT_TRUE(wait_until([&] { return !again.remembered()->restoring(); }));
    EXPECT_EQ(edit(again, 0)->text(), "prod.example");
    EXPECT_EQ(edit(again, 4)->text(), "");
}

TEST(RememberedRows, WithoutAKeyringOneWarningAndTheTextsAreStillKept) {
    Calls calls;
    const std::string job = orvane::test::register_job(calls.job());
    ResourceDir dir(layout(job));
    TestStorage storage;
    // Set before the dialog is built, so that it finds no keyring from the beginning, both when
    // restoring and when saving.
    storage.keyring->available = false;
    {
        OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
        ASSERT_TRUE(wait_until([&] { return !ui.remembered()->restoring(); }));
        edit(ui, 0)->setText("lab.example");
        edit(ui, 4)->setText("token");
        ui.start_btn->click();
        ASSERT_TRUE(wait_until([&] { return idle(ui) && calls.count() == 1; }));
        // The second run has the same unsaved token, yet the pane may hold just one warning after
        // both.
        ui.start_btn->click();
        ASSERT_TRUE(wait_until([&] { return idle(ui) && calls.count() == 2; }));
        QCoreApplication::processEvents();
        std::vector<std::string> warnings;
        for (const auto& line : pane_lines(*ui.log_text_box)) {
            if (line.contains("WARNING")) {
                // The expected text begins at the level, so the time at the start of a pane line
                // does not enter the comparison.
                warnings.push_back(orvane::test::log_entry(line.toStdString()));
            }
        }
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "WARNING | The value of \"Token\" is not remembered: no keyring service is "
                                "running. To remember it, start a Secret Service keyring such as GNOME Keyring; "
                                "or type the value at each Start."}));
    }
    // Looks for the token as a stored value, right behind an equals sign, so the word may occur
    // elsewhere in the file.
    EXPECT_EQ(file_text(storage.settings_file()).find("=token"), std::string::npos);
    OrvaneUI again(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    EXPECT_EQ(edit(again, 0)->text(), "lab.example");
}

TEST(StartWhenRestored, PressesStartOnceTheKeyringHasAnswered) {
    Calls calls;
    const std::string job = orvane::test::register_job(calls.job());
    ResourceDir dir(layout(job));
    TestStorage storage;
    {
        OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
        edit(ui, 0)->setText("lab.example");
        edit(ui, 4)->setText("remembered-token");
        ui.start_btn->click();
        ASSERT_TRUE(wait_until([&] { return idle(ui) && storage.keyring->entries.size() == 1; }));
    }

    storage.keyring->hold_reads = true;
    OrvaneUI ui(dir.path(), orvane::ui::FileDialogs::native(), storage.storage());
    // The first block left one call in the list. While reads are held the count must stay at 1,
    // and the wait below gives a premature start 300 ms to show itself.
    ui.start_when_restored();
    // Without the keyring's answer Start would hand the job an empty token.
    EXPECT_FALSE(wait_until([&] { return calls.count() > 1; }, 300ms));
    storage.keyring->release_reads();
    ASSERT_TRUE(wait_until([&] { return idle(ui) && calls.count() == 2; }));
    // Both remembered values reach the job: the host from the settings file and the token from the
    // keyring.
    EXPECT_EQ(calls.text(1, "host"), "lab.example");
    EXPECT_EQ(calls.text(1, "accessToken"), "remembered-token");

    // A layout that does not remember starts from the event loop.
    ResourceDir plain(layout(job, ""));
    // The same job and storage are used again, so this run is the third call. The saved host is
    // still in the storage, but this layout ignores it and passes its own default.
    OrvaneUI other(plain.path(), orvane::ui::FileDialogs::native(), storage.storage());
    other.start_when_restored();
    // Start is still enabled directly after the call, because the press waits for the event loop,
    // which first runs in the wait below.
    EXPECT_TRUE(other.start_btn->isEnabled());
    ASSERT_TRUE(wait_until([&] { return idle(other) && calls.count() == 3; }));
    EXPECT_EQ(calls.text(2, "host"), "prod.example");
}

}  // namespace
