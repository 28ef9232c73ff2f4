// The shipped dialog running the agent: filled in for local peers, Start
// takes a notification all the way to an uploaded run.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QThread>

#include "agent_test_support.h"
#include "orvane/agent.h"
#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::FeedPeer;
using orvane::test::JsonPeer;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

bool pane_has(const orvane::ui::OrvaneUI& ui, const QString& text) {
    return ui.log_text_box->toPlainText().contains(text);
}

TEST(AgentDialog, ShippedLayoutFilledInForLocalPeersUploadsARun) {
    setenv("SSL_CERT_FILE", orvane::test::shared_ca().ca_cert.c_str(), 1);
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
    std::size_t filled = 0;
    for (const auto& binding : ui.fn_inputs) {
        if (auto* edit = qobject_cast<QLineEdit*>(binding.value.data())) {
            const auto value = values.find(binding.param);
            ASSERT_NE(value, values.end()) << binding.param;
            edit->setText(value->second);
            ++filled;
        } else if (auto* box = qobject_cast<QCheckBox*>(binding.value.data())) {
            EXPECT_EQ(binding.param, "ssl");
            box->setChecked(false);
        }
    }
    EXPECT_EQ(filled, values.size());

    ui.start_btn->click();
    ASSERT_TRUE(wait_until([&] { return pane_has(ui, "Websocket opened to server"); }));
    feed.send(orvane::test::notification(42));
    ASSERT_TRUE(wait_until([&] { return pane_has(ui, "Ending session with Kestrun server"); }));
    EXPECT_TRUE(pane_has(ui, "Results have been uploaded for test 1042"));

    const auto upload = rest.wait_for([](const nlohmann::json& e) { return e["method"] == "POST"; }, 5s);
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)["auth"]["password_ok"], true);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["instance-id"], 42);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["exit-code"], 0);
    EXPECT_EQ((*upload)["body"]["data"]["attributes"]["automated-execution-output"], "from the dialog");

    ui.stop_btn->click();
    ASSERT_TRUE(wait_until([&] { return ui.start_btn->isEnabled(); }, 10s))
        << ui.log_text_box->toPlainText().toStdString();
    EXPECT_TRUE(pane_has(ui, "Closing of websocket connection requested"));
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    orvane::ui::QtApp app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
