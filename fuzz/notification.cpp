// Feed messages: one text -> the handler's decoding, checks and filter and,
// for a message that passes them, the field checks before the driver is
// made. Stand-ins take the place of the Kestrun client and the upload, so no
// call leaves the process; the log goes nowhere.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "orvane/errors.h"
#include "orvane/logging.h"
#include "orvane/notification_handler.h"

namespace {

using namespace orvane;
using wss_interface::DriverSession;

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "notification: %s\n", what);
        std::abort();
    }
}

// What the driver quotes inside a command: no double quote, no control character.
bool fits_in_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
             static_cast<unsigned char>(text[i + 1]) >= 0x80)) {
            return false;
        }
    }
    return true;
}

class Driver : public DriverSession {
public:
    kestrun::ServerReply connect_to_server(const std::string&) override { return {true, std::nullopt}; }
    bool connect_to_sut(const std::string& sut_name) override {
        require(fits_in_quotes(sut_name), "a SUT name that would change the driver's command");
        return true;
    }
    RunOutcome execute_script(const std::string& script_path) override {
        require(fits_in_quotes(script_path), "a script path that would change the driver's command");
        return {RunStatus::passed, "done", "/results/run-1", nlohmann::json(3)};
    }
};

ParameterSet agent_params() {
    ParameterSet params;
    params.set("wss_host", std::string("localhost:1"));
    params.set("projectId", std::int64_t{7});
    params.set("accessToken", std::string("tok-123"));
    params.set("api_url", std::string("http://127.0.0.1:9/api/v2"));
    params.set("email", std::string("me@example.org"));
    params.set("machine", std::string("test-pc"));
    params.set("kestrunIP", std::string("127.0.0.1"));
    params.set("kestrunPort", std::int64_t{4567});
    params.set("ssl", false);
    return params;
}

// Keeps nothing: the fuzz target checks the handler, not the outbox.
class NoKeeper : public wss_interface::RunKeeper {
public:
    std::filesystem::path test_started(std::int64_t, const std::string&, const std::filesystem::path&) override {
        return {};
    }
    void keep(std::int64_t, const std::string&, const RunOutcome&, const std::filesystem::path&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_sink_factory([] { return std::make_shared<spdlog::sinks::null_sink_mt>(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ParameterSet params = agent_params();
    wss_interface::HandlerServices services{
        [](const std::string&, const std::string&, bool, std::stop_token) -> std::unique_ptr<DriverSession> {
            return std::make_unique<Driver>();
        },
        std::make_shared<NoKeeper>(),
    };
    wss_interface::NotificationHandler handler(params, std::move(services));
    try {
        handler.handle(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        // A failure no stage catches: the handler thread reports it and goes on.
    }
    return 0;
}
