#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvane/kestrun.h"
#include "orvane/parameter_set.h"
#include "orvane/run_outcome.h"
#include "orvane/wss_interface.h"

namespace orvane::wss_interface {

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
    // Uploads the outcome as a run of the instance; fails as
    // pt_api::PractitestClient::send_test_results does.
    std::function<void(std::int64_t instance_id, const RunOutcome& outcome)> upload;
};

// The real clients: a kestrun::Kestrun per notification, and one
// pt_api::PractitestClient built now from `params` (reading api_url, email,
// accessToken; it throws as that client's constructor does).
HandlerServices default_services(const ParameterSet& params, std::stop_token stop);

// Opens the session with suite_path, connects to SUT-name and runs
// script_name. Throws WSSReqNotValidException for a refused session or SUT;
// other failures of the driver client pass through.
RunOutcome do_kestrun_cmds(DriverSession& driver, const nlohmann::json& automation);

// Handles the texts received on the feed: decodes and checks each one, runs
// its script and uploads the outcome. It keeps no state between texts.
class NotificationHandler {
public:
    // `params` are read per text, only as far as its handling gets. `stop`
    // ends the handler thread and is handed to every driver client. `status`,
    // if given, counts every run whose upload succeeded; it must outlive the handler.
    NotificationHandler(ParameterSet params, HandlerServices services, std::stop_token stop = {},
                        status::AgentStatusReporter* status = nullptr);
    // Lets the handler thread end after the text it handles (queued ones are
    // not started) and waits for it; request the stop first to cut that short.
    ~NotificationHandler();
    NotificationHandler(const NotificationHandler&) = delete;
    NotificationHandler& operator=(const NotificationHandler&) = delete;

    // Handles one text on the calling thread, logging every stage. Lets pass:
    // a failure that no stage catches (std::exception), ApiUnreachableException
    // when the upload cannot reach the API, and Interrupted.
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
    // Queues a text for the thread. From any one thread.
    void post(std::string text);
    // Posts no more: the thread handles what is queued and ends. Returns once
    // it has ended, or once the stop has ended it.
    void drain();
    // Waits for the thread to end; it ends by the stop or after a fatal error.
    // Texts not started then are named in one WARNING line.
    void join();
    // Whether the stop cut the handling of a text short.
    bool interrupted() const;

private:
    void thread_main();
    void warn_not_handled();
    RunOutcome run_kestrun_stage(const nlohmann::json& automation,
                                 std::unique_ptr<DriverSession>& driver);
    void upload_stage(std::int64_t instance_id, const std::string& test_id,
                      const RunOutcome& outcome);

    ParameterSet params_;
    HandlerServices services_;
    std::stop_token stop_;
    status::AgentStatusReporter* status_;
    Reports reports_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::string> queue_;
    bool draining_ = false;
    bool closing_ = false;
    bool running_test_ = false;
    bool interrupted_ = false;
    std::thread thread_;
};

}  // namespace orvane::wss_interface
