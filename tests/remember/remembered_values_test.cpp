/*
 * Checks that what is entered in a dialog's rows is saved per layout, texts in an INI file and
 * hidden values in a keyring, and put back in a later dialog. A fresh Rows with a fresh
 * RememberedValues plays the reopened dialog; the settings file and the keyring state of the
 * fixture are what carries over. Texts are back when restore() returns, but the keyring answers
 * later, so a test waits for the restore to end before it judges the token.
 */
#include <memory>
#include <string>

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "orvane/remembered_values.h"
#include "remember_test_support.h"
#include "temp_dir.h"

namespace {

using orvane::remember::RememberedValues;
using orvane::test::CollectedLog;
using orvane::test::FakeSecretStore;
using orvane::test::Rows;
using orvane::test::wait_until;

// Both paths end in the same file name, so the tests also show that the directory counts in
// telling layouts apart.
const QString LAYOUT_A = QStringLiteral("/opt/lab/ui-layout.yaml");
const QString LAYOUT_B = QStringLiteral("/opt/other/ui-layout.yaml");

class RememberedValuesTest : public testing::Test {
protected:
    orvane::test::TempDir dir{"orvane-remember"};
    QString settings_file = QString::fromStdString((dir.path() / "settings.ini").string());
    // Each store made below shares this state, so a token saved through one RememberedValues is
    // there for the next, and a test can inspect it or make it fail.
    std::shared_ptr<FakeSecretStore::State> keyring = std::make_shared<FakeSecretStore::State>();
    CollectedLog log;

    std::unique_ptr<RememberedValues> remembered(const Rows& rows, const QString& layout = LAYOUT_A) {
        return std::make_unique<RememberedValues>(layout, rows.rows(), log.logger,
                                                  std::make_unique<FakeSecretStore>(keyring),
                                                  settings_file);
    }

    // A new dialog's rows, restored for `layout`.
    std::unique_ptr<Rows> reopened(const QString& layout = LAYOUT_A) {
        auto rows = std::make_unique<Rows>();
        auto values = remembered(*rows, layout);
        values->restore();
        // EXPECT, because ASSERT returns without a value and cannot be used in a function with a
        // result. After a timeout the rows are still returned.
        EXPECT_TRUE(wait_until([&] { return !values->restoring(); }));
        return rows;
    }

    // Each value differs from its row's default (prod.example, empty, unchecked, empty), so a
    // restore that does nothing cannot pass for one that works.
    static void fill(Rows& rows) {
        rows.host->setText(QStringLiteral("feed.lab"));
        rows.machine->setText(QStringLiteral("lab-pc-7"));
        rows.ssl->setChecked(true);
        rows.token->setText(QStringLiteral("t0k3n-secret"));
    }

    void save_filled() {
        Rows rows;
        auto values = remembered(rows);
        fill(rows);
        values->save();
        // With the keyring off no write is to be expected, so the second half ends the wait.
        // Nothing here resets the count, so call this once per test.
        ASSERT_TRUE(wait_until([&] { return keyring->writes > 0 || !keyring->available; }));
    }

    std::string settings_text() const { return orvane::test::file_text(settings_file); }
};

TEST_F(RememberedValuesTest, ValuesSavedAtStartComeBackForTheSameLayoutOnly) {
    save_filled();

    const auto same = reopened();
    EXPECT_EQ(same->host->text(), "feed.lab");
    EXPECT_EQ(same->machine->text(), "lab-pc-7");
    EXPECT_TRUE(same->ssl->isChecked());
    EXPECT_EQ(same->token->text(), "t0k3n-secret");

    const auto other = reopened(LAYOUT_B);
    EXPECT_EQ(other->host->text(), "prod.example");
    EXPECT_EQ(other->machine->text(), "");
    EXPECT_FALSE(other->ssl->isChecked());
    EXPECT_EQ(other->token->text(), "");

    // The token is in the keyring alone; the file knows only that it is there.
    EXPECT_EQ(keyring->entries.at(LAYOUT_A + "#accessToken"), "t0k3n-secret");
    const std::string text = settings_text();
    // This match shows that the file was written and read; without it, the missing token below
    // would prove nothing.
    EXPECT_NE(text.find("lab-pc-7"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0k3n"), std::string::npos) << text;
    EXPECT_EQ(log.lines->size(), 0u);
}

TEST_F(RememberedValuesTest, AClearTextCopyFromBeforeTheRowWasHiddenIsRemovedAndNeverShown) {
    {
        Rows rows;
        QSettings settings(settings_file, QSettings::IniFormat);
        RememberedValues values(LAYOUT_A, rows.rows(), log.logger,
                                std::make_unique<FakeSecretStore>(keyring), settings_file);
        settings.beginGroup(values.settings_group());
        settings.setValue("text/accessToken", "old-clear-token");
        settings.sync();
    }
    EXPECT_EQ(reopened()->token->text(), "");
    save_filled();
    // By now a restore and a save have both run, so this check does not tell which of them removes
    // the old text.
    EXPECT_EQ(settings_text().find("old-clear-token"), std::string::npos) << settings_text();
}

TEST_F(RememberedValuesTest, WithoutAKeyringOneWarningAndTheTextsAreStillRemembered) {
    keyring->available = false;
    Rows rows;
    auto values = remembered(rows);
    values->restore();
    ASSERT_TRUE(wait_until([&] { return !values->restoring(); }));
    fill(rows);
    values->save();
    values->save();
    // The condition never holds, so this waits its full time and gives a late second warning the
    // chance to show up.
    wait_until([] { return false; }, 200);

    // Said once, by the row's label, in plain words; the store's own words at DEBUG.
    EXPECT_EQ(*log.lines, (std::vector<std::string>{
                              "warning | The value of \"API token\" is not remembered: no keyring service is "
                              "running. To remember it, start a Secret Service keyring such as GNOME "
                              "Keyring; or type the value at each Start.",
                              "debug | The keyring answered: no keyring"}));
    EXPECT_EQ(reopened()->machine->text(), "lab-pc-7");
    EXPECT_EQ(settings_text().find("t0k3n"), std::string::npos) << settings_text();
}

TEST_F(RememberedValuesTest, TheWarningSaysWhyAndWhatToDo) {
    using Failure = orvane::remember::SecretResult::Failure;
    const struct {
        Failure failure;
        std::string why_and_what;
    } cases[] = {
        {Failure::no_service,
         "no keyring service is running. To remember it, start a Secret Service keyring such as GNOME Keyring"},
        {Failure::locked,
         "the keyring is locked. To remember it, unlock your Secret Service keyring (such as GNOME Keyring)"},
        {Failure::other,
         "the keyring refused the request. To remember it, start or unlock a Secret Service keyring such as "
         "GNOME Keyring"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why_and_what);
        log.lines->clear();
        keyring->available = false;
        keyring->failure = c.failure;
        Rows rows;
        auto values = remembered(rows);
        values->restore();
        ASSERT_TRUE(wait_until([&] { return !values->restoring(); }));
        ASSERT_EQ(log.count("warning"), 1) << log.all();
        // Index 0 also demands that the warning comes before any debug line. For Failure::locked
        // the text ends: "the keyring is locked. To remember it, unlock your Secret Service
        // keyring (such as GNOME Keyring); or type the value at each Start."
        EXPECT_EQ(log.lines->at(0), "warning | The value of \"API token\" is not remembered: " + c.why_and_what +
                                        "; or type the value at each Start.");
    }
}

TEST_F(RememberedValuesTest, WhatTheUserTypesWhileTheKeyringIsAskedWins) {
    save_filled();
    keyring->hold_reads = true;

    Rows rows;
    auto values = remembered(rows);
    bool started = false;
    values->restore();
    values->when_restored([&] { started = true; });
    EXPECT_EQ(rows.machine->text(), "lab-pc-7");  // texts at once
    EXPECT_TRUE(values->restoring());

    // Start pressed before the keyring answered, the token untouched: the
    // saved token must survive, not be replaced by the empty field.
    values->save();
    // No event marks a save that rightly leaves the token alone, so a wrong write or removal is
    // given time to happen.
    wait_until([] { return false; }, 100);
    EXPECT_EQ(keyring->entries.at(LAYOUT_A + "#accessToken"), "t0k3n-secret");

    rows.token->setText(QStringLiteral("typed"));
    // The stored t0k3n-secret is delivered only now, when the field already holds "typed", and
    // must not overwrite it.
    FakeSecretStore::release_reads(*keyring);
    ASSERT_TRUE(wait_until([&] { return started; }));
    EXPECT_EQ(rows.token->text(), "typed");
}

TEST_F(RememberedValuesTest, ForgetClearsFileAndKeyringAndPutsTheDefaultsBack) {
    save_filled();
    Rows rows;
    auto values = remembered(rows);
    values->restore();
    ASSERT_TRUE(wait_until([&] { return !values->restoring(); }));
    // Also a hidden row of an earlier version of the layout.
    keyring->entries[LAYOUT_A + "#oldSecret"] = "x";
    {
        QSettings settings(settings_file, QSettings::IniFormat);
        settings.setValue(values->settings_group() + "/hidden/oldSecret", true);
    }

    // What the user is asked about first: the hidden rows by their labels,
    // then an earlier one by its name.
    EXPECT_EQ(values->keyring_labels(), (QStringList{"API token", "oldSecret"}));

    QSignalSpy forgotten(values.get(), &RememberedValues::forgotten);
    values->forget();
    // QSignalSpy::wait looks for signals that arrive while it runs, so forgotten has to be emitted
    // after forget() has returned, within ten seconds.
    ASSERT_TRUE(forgotten.wait(10000));

    EXPECT_EQ(rows.host->text(), "prod.example");
    EXPECT_EQ(rows.machine->text(), "");
    EXPECT_FALSE(rows.ssl->isChecked());
    EXPECT_EQ(rows.token->text(), "");
    EXPECT_TRUE(keyring->entries.empty());
    EXPECT_EQ(settings_text().find("lab-pc-7"), std::string::npos) << settings_text();
    EXPECT_EQ(reopened()->machine->text(), "");
    // The label of a current row is listed even with nothing saved; the earlier name is gone with
    // its marker.
    EXPECT_EQ(values->keyring_labels(), QStringList{"API token"});
}

TEST_F(RememberedValuesTest, AnEmptiedHiddenRowRemovesItsSavedValue) {
    save_filled();
    Rows rows;
    auto values = remembered(rows);
    values->restore();
    // The restore must be over before the field is cleared: an empty, untouched field during a
    // restore makes save() keep the stored token.
    ASSERT_TRUE(wait_until([&] { return !values->restoring(); }));
    rows.token->clear();
    values->save();
    ASSERT_TRUE(wait_until([&] { return keyring->entries.empty(); }));
}

TEST_F(RememberedValuesTest, WithNothingSavedTheRowsKeepTheirDefaults) {
    const auto rows = reopened();
    EXPECT_EQ(rows->host->text(), "prod.example");
    EXPECT_EQ(rows->token->text(), "");
    // An empty keyring is not a failing one, so it gives no warning.
    EXPECT_EQ(log.lines->size(), 0u);
}

}  // namespace
