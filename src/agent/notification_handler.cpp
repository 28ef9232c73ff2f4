#include "orvane/notification_handler.h"

#include <charconv>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "orvane/agent_status.h"
#include "orvane/json_text.h"
#include "orvane/signed_number.h"

namespace orvane::wss_interface {
namespace {

constexpr std::string_view TEST_STARTED = "test_started_notification";

// The text form of a value in log lines: texts as they are, anything else as
// (cut) JSON.
std::string text_form(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : json_excerpt(value);
}

// A character that a Kestrun command or XML-RPC cannot carry: a double quote
// (the command has no escape for it), a control character (U+0000..U+001F,
// U+007F..U+009F) or U+FFFE/U+FFFF.
bool cannot_be_sent(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c < 0x20 || c == 0x7F) {
            return true;
        }
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            return true;
        }
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF)) {
            return true;
        }
    }
    return false;
}

// The text a driver command gets for an automation field, by the one rule
// for all three names: texts as they are, numbers in their JSON form.
std::string kestrun_name(const nlohmann::json& automation, std::string_view key) {
    const auto& value = dict_safely_get(automation, std::string(key));
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number()) {
        text = value.dump();
    } else {
        throw WSSReqNotValidException(std::string(key) + " is not a text");
    }
    if (cannot_be_sent(text)) {
        throw WSSReqNotValidException(std::string(key) + " contains characters that cannot be sent to Kestrun");
    }
    return text;
}

// A run that did not pass because it never ran to its end; `output` says why.
RunOutcome not_run(std::string_view output) {
    return RunOutcome{RunStatus::not_run, std::string(output), std::nullopt, std::nullopt};
}

[[noreturn]] void invalid_id(const nlohmann::json& id) {
    throw std::invalid_argument("Instance ID is not a whole number: " + json_excerpt(id));
}

// Whether `text` may name `machine` in one of its strings. A JSON text without
// a backslash holds each of its strings as the bytes it decodes to, so one
// with neither the name nor a backslash names another machine, or none.
bool may_name(std::string_view text, std::string_view machine) {
    return text.find(machine) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

// The instance ID of a text that was not handled, for the line that names them.
std::string instance_id_text(const std::string& text) {
    try {
        const auto form = parse_json(text);
        return std::to_string(instance_id_from(dict_safely_get(dict_safely_get(form, "entity_object"), "id")));
    } catch (const std::exception&) {
        return "?";
    }
}

class KestrunDriver : public DriverSession {
public:
    KestrunDriver(std::string ip, std::string port, bool ssl, std::stop_token stop)
        : client_(std::move(ip), std::move(port), ssl, std::move(stop)) {}
    kestrun::ServerReply connect_to_server(const std::string& suite_location) override {
        return client_.connect_to_server(suite_location);
    }
    bool connect_to_sut(const std::string& sut_name) override { return client_.connect_to_sut(sut_name); }
    RunOutcome execute_script(const std::string& script_path) override {
        return client_.execute_script(script_path);
    }

private:
    kestrun::Kestrun client_;
};

// The arrival record a posting thread wrote; none when there is none.
std::filesystem::path arrival_record(std::future<std::filesystem::path>& arrival) {
    if (!arrival.valid()) {
        return {};
    }
    try {
        return arrival.get();
    } catch (const std::future_error&) {
        return {};
    }
}

// Puts the start of a test on record with the keeper, at the first call of
// record(): once its Kestrun session has started, or when its run is kept.
// A posted notification's arrival record is written by the posting thread
// while the session starts; it is waited for here. The session start waits
// for no disk: a kill before the arrival record is written loses the test
// whether or not startsession went out meanwhile.
class StartRecord {
public:
    StartRecord(RunKeeper& runs, std::int64_t instance_id, std::string test_id,
                std::future<std::filesystem::path> arrival)
        : runs_(runs), instance_id_(instance_id), test_id_(std::move(test_id)), arrival_(std::move(arrival)) {}

    // The record for keep(), with the start on it.
    const std::filesystem::path& record() {
        if (!written_) {
            record_ = runs_.test_started(instance_id_, test_id_, arrival_record(arrival_));
            written_ = true;
        }
        return record_;
    }

private:
    RunKeeper& runs_;
    std::int64_t instance_id_;
    std::string test_id_;
    std::future<std::filesystem::path> arrival_;
    std::filesystem::path record_;
    bool written_ = false;
};

}  // namespace

const nlohmann::json& dict_safely_get(const nlohmann::json& mapping, const std::string& key) {
    if (!mapping.is_object()) {
        throw std::invalid_argument("Expected a mapping to read '" + key + "' from, got " +
                                    std::string(mapping.type_name()));
    }
    const auto it = mapping.find(key);
    if (it == mapping.end()) {
        throw WSSReqNotValidException("Could not find key '" + key + "'");
    }
    return *it;
}

void practitest_source_check(const nlohmann::json& form) {
    const auto& url = dict_safely_get(form, "entity_url");
    if (!url.is_string()) {
        throw std::invalid_argument("entity_url is not a text: " + json_excerpt(url));
    }
    if (url.get_ref<const std::string&>().find(PRACTITEST_URL_START) == std::string::npos) {
        throw WSSReqNotValidException("URL is not from Practitest");
    }
}

void check_if_test_started(const nlohmann::json& form) {
    const auto& kind = dict_safely_get(form, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != TEST_STARTED) {
        throw WSSReqNotValidException("Request is not of a test starting");
    }
}

std::int64_t instance_id_from(const nlohmann::json& id) {
    constexpr auto lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    if (id.is_number_unsigned()) {
        if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            invalid_id(id);
        }
        return static_cast<std::int64_t>(id.get<std::uint64_t>());
    }
    if (id.is_number_integer()) {
        return id.get<std::int64_t>();
    }
    if (id.is_number_float()) {
        const double whole = std::trunc(id.get<double>());
        // -2^63 is representable, 2^63 is not.
        if (!(whole >= lowest && whole < -lowest)) {
            invalid_id(id);
        }
        return static_cast<std::int64_t>(whole);
    }
    if (!id.is_string()) {
        invalid_id(id);
    }
    std::string_view text = id.get_ref<const std::string&>();
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        invalid_id(id);
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    const auto [negative, digits] = split_sign(text);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        magnitude > int64_magnitude_limit(negative)) {
        invalid_id(id);
    }
    return signed_int64(negative, magnitude);
}

HandlerServices default_services(const ParameterSet& params, std::stop_token stop,
                                 status::AgentStatusReporter* status) {
    (void)stop;
    return {
        [](const std::string& ip, const std::string& port, bool ssl, std::stop_token driver_stop)
            -> std::unique_ptr<DriverSession> {
            return std::make_unique<KestrunDriver>(ip, port, ssl, std::move(driver_stop));
        },
        std::make_shared<OutboxKeeper>(params, keeper_settings_from_environment(), status),
    };
}

KestrunNames kestrun_names(const nlohmann::json& automation) {
    KestrunNames names;
    names.suite_path = kestrun_name(automation, "suite_path");
    names.sut_name = kestrun_name(automation, "SUT-name");
    names.script_name = kestrun_name(automation, "script_name");
    return names;
}

// The session, the SUT and the script; `session_started` is called once
// startsession has answered, before the SUT connects.
RunOutcome do_kestrun_cmds(DriverSession& driver, const nlohmann::json& automation,
                           const std::function<void()>& session_started) {
    const KestrunNames names = kestrun_names(automation);
    const auto reply = driver.connect_to_server(names.suite_path);
    session_started();
    if (!reply.success) {
        throw WSSReqNotValidException(reply.reason.value_or(""));
    }
    if (!driver.connect_to_sut(names.sut_name)) {
        throw WSSReqNotValidException("Could not successfully connect to SUT");
    }
    return driver.execute_script(names.script_name);
}

NotificationHandler::NotificationHandler(ParameterSet params, HandlerServices services,
                                         std::stop_token stop,
                                         status::AgentStatusReporter* status)
    : params_(std::move(params)),
      services_(std::move(services)),
      stop_(std::move(stop)),
      status_(status) {}

NotificationHandler::~NotificationHandler() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void NotificationHandler::start(Reports reports) {
    reports_ = std::move(reports);
    thread_ = std::thread([this] { thread_main(); });
}

void NotificationHandler::post(std::string text) {
    std::optional<Notice> notice;
    try {
        // Most texts on a busy feed are for other machines: they are parsed
        // once, when handled, not here too.
        if (may_name(text, params_.get_text_form("machine"))) {
            notice = read_notice(text, false);
        }
    } catch (const std::exception&) {
        // Not a notification for this machine; its handling reports it.
    }
    // A notification for this machine is on disk before post() returns: a
    // kill of the agent before its test ends leaves it a run too. The record
    // is written here while the handler thread already starts the session.
    std::promise<std::filesystem::path> arrival;
    std::future<std::filesystem::path> record;
    const bool for_this_machine = notice.has_value();
    std::int64_t instance_id = 0;
    std::string test_id;
    if (for_this_machine) {
        record = arrival.get_future();
        instance_id = notice->instance_id;
        test_id = notice->test_id;
    }
    std::size_t waiting = 0;
    bool behind_test = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(text), std::move(record), std::move(notice)});
        waiting = queue_.size();
        behind_test = running_test_;
    }
    wake_.notify_one();
    if (for_this_machine) {
        std::filesystem::path written;
        try {
            written = services_.runs->test_queued(instance_id, test_id);
        } catch (const std::exception&) {
            // Not recorded: its start is recorded when its session starts.
        }
        arrival.set_value(std::move(written));
    }
    if (behind_test) {
        logger().info(fmt::format("Notification queued behind the running test ({} waiting)", waiting));
    }
}

void NotificationHandler::drain() {
    {
        std::lock_guard lock(mutex_);
        draining_ = true;
    }
    wake_.notify_all();
    join();
}

void NotificationHandler::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool NotificationHandler::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

void NotificationHandler::thread_main() {
    for (;;) {
        Queued item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop_, [this] { return !queue_.empty() || draining_ || closing_; });
            if (stop_.stop_requested() || closing_ || queue_.empty()) {
                break;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        bool go_on = true;
        try {
            handle(item.text, std::move(item.record), std::move(item.notice));
        } catch (const FatalAgentException&) {
            reports_.fatal(std::current_exception());
            go_on = false;
        } catch (const std::exception& e) {
            reports_.failure(e);
        } catch (const Interrupted&) {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
            go_on = false;
        }
        {
            std::lock_guard lock(mutex_);
            running_test_ = false;
        }
        if (!go_on) {
            break;
        }
    }
    keep_not_handled();
}

void NotificationHandler::keep_not_handled() {
    std::deque<Queued> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(queue_);
    }
    if (left.empty()) {
        return;
    }
    std::string ids;
    for (const auto& item : left) {
        ids += (ids.empty() ? "" : ", ") + instance_id_text(item.text);
    }
    logger().warn("Not handled because the agent stopped: instances " + ids);
    for (auto& item : left) {
        std::optional<Notice> notice;
        try {
            notice = read_notice(item.text, false);
        } catch (const std::exception&) {
            // Not a notification for this machine.
        }
        if (notice) {
            // Its queued record goes once this run is in the outbox.
            keep_stage(notice->instance_id, notice->test_id, not_run(STOPPED_BEFORE_SCRIPT),
                       arrival_record(item.record));
        }
    }
}

std::optional<NotificationHandler::Notice> NotificationHandler::read_notice(const std::string& text,
                                                                           bool report) {
    auto& log = logger();
    const auto error = [&](const std::string& line) {
        if (report) {
            log.error(line);
        }
    };
    const auto info = [&](const std::string& line) {
        if (report) {
            log.info(line);
        }
    };

    nlohmann::json form;
    try {
        form = parse_json(text);
    } catch (const nlohmann::json::parse_error& e) {
        error("Could not decode incoming message");
        error(e.what());
        return std::nullopt;
    } catch (const JsonDepthError& e) {
        error("Could not decode incoming message");
        error(e.what());
        return std::nullopt;
    }

    try {
        practitest_source_check(form);
        check_if_test_started(form);
    } catch (const WSSReqNotValidException& e) {
        error(qualified_type_name(e) + ": " + e.what());
        return std::nullopt;
    }

    Notice notice;
    try {
        const auto& entity = dict_safely_get(form, "entity_object");
        notice.instance_id = instance_id_from(dict_safely_get(entity, "id"));
        const auto& attributes = dict_safely_get(entity, "attributes");
        notice.test_id = text_form(dict_safely_get(attributes, "test-id"));
        notice.automation = dict_safely_get(form, "automation");
        const auto& automation = notice.automation;
        if (!automation.is_object()) {
            throw std::invalid_argument("Automation fields are not a mapping: " + json_excerpt(automation));
        }
        const auto type = automation.find("type");
        if (type == automation.end() || *type != "orvane") {
            info("Got test which is not an Orvane test");
            return std::nullopt;
        }
        const auto machine = automation.find("machine-name");
        if (machine == automation.end() ||
            !(machine->is_string() &&
              machine->get_ref<const std::string&>() == params_.get_text_form("machine"))) {
            info("Got test which is for a different machine");
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        info("Invalid request");
        info(qualified_type_name(e) + ": " + e.what());
        return std::nullopt;
    }
    return notice;
}

void NotificationHandler::handle(const std::string& text) { handle(text, {}); }

void NotificationHandler::handle(const std::string& text, std::future<std::filesystem::path> arrival,
                                 std::optional<Notice> notice) {
    if (!notice) {
        // The checks, with their lines now. A notice read when the text was
        // posted passed them, and passing writes no line.
        notice = read_notice(text, true);
        if (!notice) {
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        running_test_ = true;
    }
    StartRecord started(*services_.runs, notice->instance_id, notice->test_id, std::move(arrival));
    // Released when the handling ends, after the run is kept: that ends the Kestrun session.
    std::unique_ptr<DriverSession> driver;
    RunOutcome outcome;
    try {
        outcome = run_kestrun_stage(notice->automation, driver, [&started] { started.record(); });
    } catch (const Interrupted&) {
        keep_stage(notice->instance_id, notice->test_id, not_run(STOPPED_DURING_SCRIPT), started.record());
        throw;
    }
    keep_stage(notice->instance_id, notice->test_id, outcome, started.record());
}

RunOutcome NotificationHandler::run_kestrun_stage(const nlohmann::json& automation,
                                                  std::unique_ptr<DriverSession>& driver,
                                                  const std::function<void()>& session_started) {
    auto& log = logger();
    try {
        for (const auto key : REQUIRED_KEY_LIST) {
            if (!automation.contains(key)) {
                throw WSSReqNotValidException(std::string(key) + " is not present in custom fields");
            }
        }
        log.info("All relevant fields present!");
        // Checked before the client exists: even its release talks to the server.
        kestrun_names(automation);
        const std::string ip = params_.get_text_form("kestrunIP");
        const std::string port = params_.get_text_form("kestrunPort");
        const bool ssl = params_.get_bool("ssl");
        driver = services_.make_driver(ip, port, ssl, stop_);
        return do_kestrun_cmds(*driver, automation, session_started);
    } catch (const WSSReqNotValidException& e) {
        log.error("An error occurred while running the Kestrun commands");
        log.error(e.what());
        return not_run(e.what());
    } catch (const std::exception& e) {
        // Every notification for this machine ends as a run: this failure too.
        const std::string failure = qualified_type_name(e) + ": " + e.what();
        log.error("An exception occurred while running the Kestrun commands");
        log.error(failure);
        return not_run(failure);
    }
}

void NotificationHandler::keep_stage(std::int64_t instance_id, const std::string& test_id,
                                     const RunOutcome& outcome, const std::filesystem::path& record) {
    services_.runs->keep(instance_id, test_id, outcome, record);
    if (status_) {
        status_->run_handled(std::to_string(instance_id), outcome.status);
    }
}

}  // namespace orvane::wss_interface
