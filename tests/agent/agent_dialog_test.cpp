// The shipped dialog running the agent: filled in for local peers, Start
// takes a notification all the way to an uploaded run.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "agent_test_support.h"
#include "orvane/agent.h"
#include "orvane/orvane_ui.h"
#include "ui_test_support.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::FeedPeer;
using orvane::test::JsonPeer;
using orvane::test::wait_until;

// Reads the pane's whole text anew on each call, which lets wait_until poll it; text shown before
// the wait began counts as well.
bool pane_has(const orvane::ui::OrvaneUI& ui, const QString& text) {
    return ui.log_text_box->toPlainText().contains(text);
}

// Whether the pane shows lines containing `texts` in this order (others may
// come between): the agent's loggers all feed one pane.
::testing::AssertionResult pane_in_order(const orvane::ui::OrvaneUI& ui,
                                         const std::vector<QString>& texts) {
    // The search is one greedy pass: `next` is the first text still to be found, and a line can
    // satisfy only one of them. Two expected texts on the same line would therefore not both be
    // found.
    const QStringList lines = ui.log_text_box->toPlainText().split('\n');
    std::size_t next = 0;
    for (const auto& line : lines) {
        if (next < texts.size() && line.contains(texts[next])) {
            ++next;
        }
    }
    if (next == texts.size()) {
        return ::testing::AssertionSuccess();
    }
    // `next` is below texts.size() here, so it names the first text that was not found after its
    // predecessors.
    return ::testing::AssertionFailure() << "missing in order: '" << texts[next].toStdString()
                                         << "'; pane was:\n" << lines.join('\n').toStdString();
}

TEST(AgentDialog, ShippedLayoutFilledInForLocalPeersUploadsARun) {
    // Both environment settings have to be in place before Start makes the agent connect. The CA
    // file lets the agent verify the certificate that the feed peer shows.
    setenv("SSL_CERT_FILE", orvane::test::shared_ca().ca_cert.c_str(), 1);
    orvane::test::private_state_dir();
    FeedPeer feed;
    JsonPeer kestrun("kestrun_peer.py", {"--output", "from the dialog"});
    JsonPeer rest("rest_peer.py", {"--user", "me@example.org", "--password", "tok-123"});

    orvane::agent::register_jobs(orvane::JobRegistry::instance());
    orvane::ui::OrvaneUI ui(std::filesystem::path(ORVANE_SOURCE_DIR) / "resources");
    const std::map<std::string, QString> values = {
        {"wss_host", "localhost:" + QString::number(feed.port())},
        {"projectId", "7"},
        {"accessToken", "tok-123"},
        {"api_url", "http://127.0.0.1:" + QString::number(rest.port()) + "/api/v2"},
        {"email", "me@example.org"},
        {"machine", "test-pc"},
        {"kestrunIP", "127.0.0.1"},
        {"kestrunPort", QString::number(kestrun.port())},
    };
    // The form is checked in both directions: a line edit whose parameter is not in `values` ends
    // the test, and the final count reveals values for which no edit exists.
    std::size_t filled = 0;
    for (const auto& binding : ui.fn_inputs) {
        if (auto* edit = qobject_cast<QLineEdit*>(binding.value.data())) {
            const auto value = values.find(binding.param);
            ASSERT_NE(value, values.end()) << binding.param;
            edit->setText(value->second);
            ++filled;
        } else if (auto* box = qobject_cast<QCheckBox*>(binding.value.data())) {
            // `ssl` is the only check box expected. It is cleared because the Kestrun peer is
            // started without a certificate.
            EXPECT_EQ(binding.param, "ssl");
            box->setChecked(false);
        }
    }
    EXPECT_EQ(filled, values.size());

    ui.start_btn->click();
    // The notification has to wait for the open connection, as the feed peer can only deliver to a
    // connected agent.
    ASSERT_TRUE(wait_until([&] { return pane_has(ui, "Websocket opened to server"); }));
    feed.send(orvane::test::notification(42));
    // This is the last of the texts checked below, so once it shows, the order can be checked
    // without further waiting. Test 1042 in those texts comes from notification(42), which sets
    // the test ID to 1000 + 42.
    ASSERT_TRUE(wait_until([&] { return pane_has(ui, "Ending session with Kestrun server"); }));
    EXPECT_TRUE(pane_in_order(ui, {"| INFO    | All relevant fields present!",
                                   "| DEBUG   | Connecting to Kestrun server with suite ",
                                   "| DEBUG   | Connecting to SUT ", "| DEBUG   | Executing script ",
                                   "| DEBUG   | Sending results to Practitest for test 1042",
                                   "| INFO    | Number of attachments = ",
                                   "| INFO    | Results have been uploaded for test 1042",
                                   "| INFO    | Ending session with Kestrun server"}));

    const auto upload = rest.wait_for([](const nlohmann::json& e) { return e["method"] == "POST"; }, 5s);
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["auth"]["password_ok"], true);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["instance-id"], 42);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["exit-code"], 0);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["automated-execution-output"], "from the dialog");

    // Start becoming enabled again marks the end of the stop, after which the closing lines can be
    // read.
    ui.stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return ui.start_btn->isEnabled(); }, 10s))
        << ui.log_text_box->toPlainText().toStdString();
    EXPECT_TRUE(pane_in_order(ui, {"| INFO    | Interrupted...", "| INFO    | Stopping websocket server...",
                                   "| INFO    | Closing of websocket connection requested"}));
}

}  // namespace
