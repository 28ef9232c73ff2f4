#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvane/kestrun.h"
#include "orvane/parameter_set.h"
#include "orvane/run_keeper.h"
#include "orvane/run_outcome.h"
#include "orvane/wss_interface.h"

namespace orvane::wss_interface {

// The production web host of the service; a notification's entity_url must contain it.
inline constexpr std::string_view PRACTITEST_URL_START = "prod.practitest.com";

// The automation fields a script run needs, checked in this order.
inline constexpr std::array<std::string_view, 5> REQUIRED_KEY_LIST = {
    "type", "SUT-name", "suite_path", "machine-name", "script_name"};

// The member `key` of `mapping`. Throws WSSReqNotValidException
// "Could not find key '<key>'" when it is missing, and std::invalid_argument
// when `mapping` is not a JSON object.
const nlohmann::json& dict_safely_get(const nlohmann::json& mapping, const std::string& key);

// Throws WSSReqNotValidException "URL is not from Practitest" unless
// entity_url contains PRACTITEST_URL_START; std::invalid_argument when it is
// not a text.
void practitest_source_check(const nlohmann::json& form);

// Throws WSSReqNotValidException "Request is not of a test starting" unless
// kind is "test_started_notification".
void check_if_test_started(const nlohmann::json& form);

// The instance ID of a notification: a JSON integer; a fractional number cut
// toward zero; a text holding a whole number with optional sign and blanks.
// Throws std::invalid_argument otherwise.
std::int64_t instance_id_from(const nlohmann::json& id);

// What the handler asks of a driver client (kestrun::Kestrun): one session
// with the Kestrun server. Releasing it ends the session and never throws.
class DriverSession {
public:
    virtual ~DriverSession() = default;
    virtual kestrun::ServerReply connect_to_server(const std::string& suite_location) = 0;
    virtual bool connect_to_sut(const std::string& sut_name) = 0;
    virtual RunOutcome execute_script(const std::string& script_path) = 0;
};

// The clients the handler works with.
struct HandlerServices {
    // Makes the driver client for one notification from kestrunIP,
    // kestrunPort and ssl, without calling the server; `stop` must end its calls.
    std::function<std::unique_ptr<DriverSession>(const std::string& ip, const std::string& port,
                                                 bool ssl, std::stop_token stop)>
        make_driver;
    // Keeps every run until the service stored it.
    std::shared_ptr<RunKeeper> runs;
};

// The real clients: a kestrun::Kestrun per notification, and an OutboxKeeper
// built now from `params` (projectId, api_url, email, accessToken) and
// keeper_settings_from_environment(); it throws as that constructor does.
// `status`, if given, hears the keeper's waiting, held and refused runs.
HandlerServices default_services(const ParameterSet& params, std::stop_token stop,
                                 status::AgentStatusReporter* status = nullptr);

// The three names a script run sends to Kestrun, checked by one rule before
// the first Kestrun call: each a text (or a number, in its JSON form) without
// a double quote, a control character (U+0000..U+001F, U+007F..U+009F) or
// U+FFFE/U+FFFF, none of which a Kestrun command or XML-RPC can carry. Throws
// WSSReqNotValidException "{name} contains characters that cannot be sent to
// Kestrun" (or "{name} is not a text") for the first that breaks it, in the
// order suite_path, SUT-name, script_name.
struct KestrunNames {
    std::string suite_path;
    std::string sut_name;
    std::string script_name;
};
KestrunNames kestrun_names(const nlohmann::json& automation);

// The output of the "NOT RUN" run of a test whose script the stop cut short.
inline constexpr std::string_view STOPPED_DURING_SCRIPT = "Stopped while the script ran";

// Handles the texts received on the feed: decodes and checks each one, runs
// its script and leaves its run with the keeper, which uploads it. It keeps
// no state between texts. A stop during a script keeps a "NOT RUN" run for
// that instance (STOPPED_DURING_SCRIPT) and one for each queued notification
// for this machine (STOPPED_BEFORE_SCRIPT).
class NotificationHandler {
public:
    // `params` are read per text, only as far as its handling gets. `stop`
    // ends the handler thread and is handed to every driver client. `status`,
    // if given, counts every run that was kept; it must outlive the handler.
    NotificationHandler(ParameterSet params, HandlerServices services, std::stop_token stop = {},
                        status::AgentStatusReporter* status = nullptr);
    // Lets the handler thread end after the text it handles (queued ones are
    // not started) and waits for it; request the stop first to cut that short.
    ~NotificationHandler();
    NotificationHandler(const NotificationHandler&) = delete;
    NotificationHandler& operator=(const NotificationHandler&) = delete;

    // Handles one text on the calling thread, logging every stage. Lets pass
    // a failure that no stage catches (std::exception) and Interrupted (after
    // keeping the "NOT RUN" run of a script that it cut short).
    void handle(const std::string& text);

    struct Reports {
        // A std::exception that left handle(); the thread goes on with the next text.
        std::function<void(const std::exception&)> failure;
        // A FatalAgentException that left handle(); the thread then ends.
        std::function<void(std::exception_ptr)> fatal;
    };
    // Starts the handler thread, which takes the posted texts one at a time,
    // in the order posted. Call once.
    void start(Reports reports);
    // Queues a text for the thread. From any one thread. A notification for
    // this machine is recorded with the keeper (test_queued) before post()
    // returns, so that a kill before its test ends still leaves it a run; the
    // thread may start its session meanwhile.
    void post(std::string text);
    // Posts no more: the thread handles what is queued and ends. Returns once
    // it has ended, or once the stop has ended it.
    void drain();
    // Waits for the thread to end; it ends by the stop or after a fatal error.
    // Texts not started then are named in one WARNING line, and each that is
    // a notification for this machine gets its "NOT RUN" run.
    void join();
    // Whether the stop cut the handling of a text short.
    bool interrupted() const;

private:
    // A notification for this machine, read by stages 1 to 3.
    struct Notice {
        std::int64_t instance_id = 0;
        std::string test_id;
        nlohmann::json automation;
    };
    // Stages 1 to 3; logs their lines when `report`.
    std::optional<Notice> read_notice(const std::string& text, bool report);
    // A posted text, and the keeper's record of it when it is a notification
    // for this machine (set by post() once written; empty when it could not
    // be), with what the checks read from it then.
    struct Queued {
        std::string text;
        std::future<std::filesystem::path> record;
        std::optional<Notice> notice;
    };
    // `notice`: what stages 1 to 3 read from `text` when it was posted; the
    // checks are made (and their lines written) here when there is none.
    void handle(const std::string& text, std::future<std::filesystem::path> arrival,
                std::optional<Notice> notice = std::nullopt);

    void thread_main();
    void keep_not_handled();
    // `session_started` is called once the session has started, before the
    // SUT connects.
    RunOutcome run_kestrun_stage(const nlohmann::json& automation,
                                 std::unique_ptr<DriverSession>& driver,
                                 const std::function<void()>& session_started);
    void keep_stage(std::int64_t instance_id, const std::string& test_id, const RunOutcome& outcome,
                    const std::filesystem::path& record);

    ParameterSet params_;
    HandlerServices services_;
    std::stop_token stop_;
    status::AgentStatusReporter* status_;
    Reports reports_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Queued> queue_;
    bool draining_ = false;
    bool closing_ = false;
    bool running_test_ = false;
    bool interrupted_ = false;
    std::thread thread_;
};

}  // namespace orvane::wss_interface
