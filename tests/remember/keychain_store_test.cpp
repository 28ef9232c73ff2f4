// The QtKeychain store against the operating system's keyring. The test
// runner starts this program three times: with no session bus to reach
// (ORVANE_KEYRING=absent), and inside with_keyring.sh, a D-Bus session of its
// own with an unlocked GNOME keyring (ORVANE_KEYRING=running) or a locked one
// (ORVANE_KEYRING=locked, with_keyring.sh --locked).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "orvane/remembered_values.h"
#include "orvane/secret_store.h"
#include "remember_test_support.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::remember::RememberedValues;
using orvane::remember::SecretResult;
using orvane::test::wait_until;

// The tests search whole files for this text, so it has to be one that no file would hold by
// chance.
const char* SECRET = "Kr7-unguessable-Secret-Value";

// An unset variable gives an empty string, because a std::string cannot be built from null.
// SetUp() skips the test on it.
std::string keyring_mode() {
    const char* mode = std::getenv("ORVANE_KEYRING");
    return mode != nullptr ? mode : "";
}

// True when some file under `root` holds `text` as it is.
bool any_file_contains(const fs::path& root, const std::string& text) {
    // With an error code the walk does not throw: a root that cannot be opened leaves the loop
    // unentered and the answer is false.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Turns a callback request into a plain result by running the event loop until the callback has
// set `answer`. The store must not call back inside the request itself, so `answer` has to be
// empty right after it. After 30 seconds without an answer the test is marked as failed and a
// default result is returned, so the caller goes on.
SecretResult wait_for(const std::function<void(orvane::remember::SecretStore::Callback)>& request) {
    std::optional<SecretResult> answer;
    request([&answer](const SecretResult& result) { answer = result; });
    EXPECT_FALSE(answer) << "answered inside the call";
    EXPECT_TRUE(wait_until([&] { return answer.has_value(); }, 30000));
    return answer.value_or(SecretResult{});
}

class KeychainStore : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so no test meets the null store left
        // here.
        if (keyring_mode().empty()) {
            GTEST_SKIP() << "set ORVANE_KEYRING=absent, running or locked (see tests/remember/CMakeLists.txt)";
        }
        // The process id keeps runs apart in a shared keyring: process 4711 uses
        // orvane-accelerator-test-4711. The RememberedValues below get stores of their own under
        // the same name.
        service = QStringLiteral("orvane-accelerator-test-%1").arg(QCoreApplication::applicationPid());
        store = orvane::remember::make_keychain_store(service);
    }

    QString service;
    std::unique_ptr<orvane::remember::SecretStore> store;
    orvane::test::TempDir dir{"orvane-keychain"};
};

TEST_F(KeychainStore, WithoutAUsableKeyringEveryRequestFailsSaysWhyAndNothingIsWritten) {
    if (keyring_mode() != "absent" && keyring_mode() != "locked") {
        GTEST_SKIP() << "needs ORVANE_KEYRING=absent or locked";
    }
    const bool locked = keyring_mode() == "locked";
    const auto failure = locked ? SecretResult::Failure::locked : SecretResult::Failure::no_service;
    const std::string why = locked ? "the keyring is locked" : "no keyring service is running";
    // A file fallback would land in the home or XDG folders: make them ours.
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(home / ".local" / "share");
    // The 1 replaces values that are already set. They stay changed for the rest of the process,
    // but the other two tests skip in these modes.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);

    const auto write = wait_for([&](auto done) { store->write("key", SECRET, done); });
    EXPECT_EQ(write.status, SecretResult::Status::failed);
    EXPECT_FALSE(write.error.isEmpty());
    EXPECT_EQ(write.failure, failure) << write.error.toStdString();
    const auto read = wait_for([&](auto done) { store->read("key", done); });
    if (locked) {
        // A locked keyring still says what it does not hold.
        EXPECT_EQ(read.status, SecretResult::Status::not_found) << read.error.toStdString();
    } else {
        EXPECT_EQ(read.status, SecretResult::Status::failed);
        EXPECT_EQ(read.failure, failure) << read.error.toStdString();
    }

    // The whole dialog side: one WARNING, the texts saved, the token nowhere.
    orvane::test::Rows rows;
    orvane::test::CollectedLog log;
    const QString settings_file = QString::fromStdString((dir.path() / "s.ini").string());
    RememberedValues values("/opt/lab/ui-layout.yaml", rows.rows(), log.logger,
                            orvane::remember::make_keychain_store(service), settings_file);
    values.restore();
    // The rows are filled only once the restore is over, so the texts set here are what save()
    // finds.
    ASSERT_TRUE(wait_until([&] { return !values.restoring(); }, 30000));
    rows.machine->setText("lab-pc-7");
    rows.token->setText(SECRET);
    values.save();
    // A refusal can take seconds: the keyring may first try to start a prompter.
    wait_until([&] { return log.count("warning") >= 1; }, 30000);
    // A second save must not add a second warning. The condition below is never true, so the event
    // loop runs for the full second and a late warning has time to arrive.
    values.save();
    wait_until([] { return false; }, 1000);
    ASSERT_EQ(log.count("warning"), 1) << log.all();
    // rfind() from position 0 matches only at the start of the line, so any text may follow the
    // reason. An info line logged ahead of the warning would fail this too.
    EXPECT_EQ(log.lines->at(0).rfind("warning | The value of \"API token\" is not remembered: " + why + ". ", 0),
              0u)
        << log.all();
    EXPECT_NE(orvane::test::file_text(settings_file).find("lab-pc-7"), std::string::npos);

    EXPECT_FALSE(any_file_contains(dir.path(), SECRET));
}

TEST_F(KeychainStore, TheSecretServiceKeepsReturnsAndRemovesTheSecret) {
    if (keyring_mode() != "running") {
        GTEST_SKIP() << "needs ORVANE_KEYRING=running (with_keyring.sh)";
    }
    EXPECT_EQ(wait_for([&](auto done) { store->read("never-written", done); }).status,
              SecretResult::Status::not_found);
    // The write has to succeed before the read and the removal can prove anything.
    const auto write = wait_for([&](auto done) { store->write("key", SECRET, done); });
    ASSERT_EQ(write.status, SecretResult::Status::ok) << write.error.toStdString();
    const auto read = wait_for([&](auto done) { store->read("key", done); });
    ASSERT_EQ(read.status, SecretResult::Status::ok) << read.error.toStdString();
    EXPECT_EQ(read.value, SECRET);
    EXPECT_EQ(wait_for([&](auto done) { store->remove("key", done); }).status,
              SecretResult::Status::ok);
    EXPECT_EQ(wait_for([&](auto done) { store->read("key", done); }).status,
              SecretResult::Status::not_found);
}

TEST_F(KeychainStore, TheTokenComesBackFromTheKeyringAndForgetRemovesIt) {
    if (keyring_mode() != "running") {
        GTEST_SKIP() << "needs ORVANE_KEYRING=running (with_keyring.sh)";
    }
    orvane::test::CollectedLog log;
    const QString settings_file = QString::fromStdString((dir.path() / "s.ini").string());
    const QString layout = QString::fromStdString((dir.path() / "ui-layout.yaml").string());
    // Each call acts as a new start of the program: fresh values and a fresh store over the same
    // layout path, settings file and service name. Only what was kept outside the objects can
    // reach the new rows.
    const auto open = [&](orvane::test::Rows& rows) {
        auto values = std::make_unique<RememberedValues>(
            layout, rows.rows(), log.logger, orvane::remember::make_keychain_store(service),
            settings_file);
        values->restore();
        EXPECT_TRUE(wait_until([&] { return !values->restoring(); }, 30000));
        return values;
    };
    {
        orvane::test::Rows rows;
        auto values = open(rows);
        rows.token->setText(SECRET);
        values->save();
    }
    // QtKeychain runs its jobs one after another, so this read follows the write.
    orvane::test::Rows rows;
    auto values = open(rows);
    EXPECT_EQ(rows.token->text(), SECRET);
    // The spy is connected before forget() so that it sees the signal. wait() counts only a signal
    // that arrives after it starts, so forget() has to finish from the event loop.
    QSignalSpy forgotten(values.get(), &RememberedValues::forgotten);
    values->forget();
    ASSERT_TRUE(forgotten.wait(30000));
    orvane::test::Rows after;
    // The returned values are dropped at once. open() has already waited for the restore, and the
    // rows keep their texts.
    open(after);
    EXPECT_EQ(after.token->text(), "");
    EXPECT_EQ(log.count("warning"), 0) << log.all();
    // The keyring's own files hold it encrypted, if at all; nothing else has it.
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        // An unset variable gives null and its folder is left out of the search.
        if (const char* root = std::getenv(var)) {
            EXPECT_FALSE(any_file_contains(root, SECRET)) << root;
        }
    }
    EXPECT_FALSE(any_file_contains(dir.path(), SECRET));
}

}  // namespace
