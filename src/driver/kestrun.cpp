#include "orvane/kestrun.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "orvane/http.h"
#include "orvane/logging.h"
#include "orvane/stop.h"
#include "orvane/xmlrpc_codec.h"

namespace orvane::kestrun {
namespace {

const std::string REFUSED_REASON =
    "Connection refused by Kestrun (check if Kestrun has started and is on the port specified)";
const std::string SUITE_REASON = "Could not start Kestrun session with suite (check suite path)";

std::string host_for_url(const std::string& ip) {
    // An IPv6 address needs its brackets in a URL.
    if (ip.find(':') != std::string::npos && ip.front() != '[') {
        return "[" + ip + "]";
    }
    return ip;
}

// The command's argument between double quotes; the tool has no escape for
// a quote, and a control character could end the command early.
std::string quoted(const char* what, const std::string& name) {
    const bool unsafe = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7f;
    });
    if (unsafe) {
        throw UnsafeArgumentException(
            std::string(what) +
            " holds a double quote or a control character: " + xmlrpc::python_repr(name));
    }
    return "\"" + name + "\"";
}

// Requests a stop of its own token `grace` after `outer` was requested (or
// after its construction, when `outer` already was); a no-op once destroyed.
// Its timer thread starts only when `outer` is stopped.
class GraceStop {
public:
    GraceStop(std::stop_token outer, std::chrono::milliseconds grace)
        : grace_(grace), on_outer_stop_(std::move(outer), [this] { start_timer(); }) {}
    GraceStop(const GraceStop&) = delete;
    GraceStop& operator=(const GraceStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }

private:
    // Called at most once, by the stop of `outer`.
    void start_timer() {
        timer_ = std::jthread([this](std::stop_token self) {
            if (sleep_for(self, grace_)) {
                source_.request_stop();
            }
        });
    }

    std::chrono::milliseconds grace_;
    std::stop_source source_;
    std::jthread timer_;
    // Last: deregistered first, waiting for a start_timer() under way; then
    // the timer is joined before source_ goes.
    std::stop_callback<std::function<void()>> on_outer_stop_;
};

// The HTTP clients of released sessions, by server, each with its
// connection still open where the server keeps it open: the next session with
// that server sends its first call at once instead of connecting first.
// libcurl checks a kept connection before it sends on it and connects anew
// when the server has closed it (a server that closes after each answer, or
// a restart) or when it has been idle for longer than libcurl allows (about
// two minutes); a failed or stopped call closes its connection.
class IdleClients {
public:
    // Never destroyed: a kept TLS connection must not be shut down after the
    // TLS library's own exit handlers have run.
    static IdleClients& instance() {
        static auto* const clients = new IdleClients;
        return *clients;
    }

    // The most recently kept client for `uri`, or a new one.
    http::Client take(const std::string& uri) {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->first == uri) {
                http::Client client = std::move(it->second);
                idle_.erase(std::next(it).base());
                return client;
            }
        }
        return {};
    }

    // Keeps `client` for the next session with `uri`; beyond LIMIT kept
    // clients, the one kept longest goes, and its connection with it.
    void keep(const std::string& uri, http::Client client) {
        std::optional<http::Client> dropped;  // closed after the lock is released
        std::lock_guard lock(mutex_);
        idle_.emplace_back(uri, std::move(client));
        if (idle_.size() > LIMIT) {
            dropped.emplace(std::move(idle_.front().second));
            idle_.pop_front();
        }
    }

private:
    static constexpr std::size_t LIMIT = 4;
    std::mutex mutex_;
    std::deque<std::pair<std::string, http::Client>> idle_;  // oldest first
};

}  // namespace

spdlog::logger& logger() {
    static auto instance = log::get_logger("kestrun");
    return *instance;
}

FaultException::FaultException(int code, std::string fault_string)
    : KestrunException(fault_text(code, fault_string)),
      code_(code),
      fault_string_(std::move(fault_string)) {}

std::string fault_text(int code, std::string_view fault_string) {
    return "<Fault " + std::to_string(code) + ": " + xmlrpc::python_repr(fault_string) + ">";
}

namespace {

const xmlrpc::Value& member(const xmlrpc::Struct& parent, const std::string& name,
                            const std::string& path) {
    const auto it = parent.find(name);
    if (it == parent.end()) {
        throw MalformedAnswerException("The script result has no member '" + path + "'");
    }
    return it->second;
}

template <class T>
const T& expect(const xmlrpc::Value& value, const std::string& path, const char* expected) {
    const T* typed = value.get_if<T>();
    if (!typed) {
        throw MalformedAnswerException("The script result's member '" + path + "' is " +
                                       xmlrpc::type_name(value) + ", not " + expected);
    }
    return *typed;
}

const std::string& string_member(const xmlrpc::Struct& parent, const std::string& name,
                                 const std::string& path) {
    return expect<std::string>(member(parent, name, path), path, "string");
}

// The tool's result status, compared exactly: "Success" and "Failure"; any
// other value says nothing about the run.
RunStatus run_status(std::string_view status) {
    if (status == "Success") {
        return RunStatus::passed;
    }
    if (status == "Failure") {
        return RunStatus::failed;
    }
    return RunStatus::not_applicable;
}

}  // namespace

RunOutcome outcome_from_result(const xmlrpc::Value& answer) {
    const auto& top = expect<xmlrpc::Struct>(answer, "", "struct");
    const auto& result =
        expect<xmlrpc::Struct>(member(top, "Result", "Result"), "Result", "struct");

    RunOutcome outcome;
    outcome.status = run_status(string_member(result, "Status", "Result/Status"));
    outcome.output = string_member(top, "Output", "Output");
    outcome.folder_path = directory_part(string_member(result, "LogFile", "Result/LogFile"));
    outcome.duration = xmlrpc::to_json(member(result, "Duration", "Result/Duration"));
    return outcome;
}

std::string directory_part(std::string_view path, PathRules rules) {
    if (rules == PathRules::posix) {
        const auto last = path.rfind('/');
        if (last == std::string_view::npos) {
            return {};
        }
        const auto head = path.substr(0, last + 1);
        const auto end = head.find_last_not_of('/');
        return std::string(end == std::string_view::npos ? head : head.substr(0, end + 1));
    }

    constexpr std::string_view seps = "\\/";
    const auto is_sep = [&](char c) { return seps.find(c) != std::string_view::npos; };
    std::string_view drive;
    std::string_view rest = path;
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // UNC share: \\server\share, or \\?\UNC\server\share.
        std::string upper(path.substr(0, 8));
        for (auto& c : upper) {
            c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::size_t start = upper == "\\\\?\\UNC\\" ? 8 : 2;
        const auto server_end = path.find_first_of(seps, start);
        const auto share_end = server_end == std::string_view::npos
                                   ? server_end
                                   : path.find_first_of(seps, server_end + 1);
        drive = share_end == std::string_view::npos ? path : path.substr(0, share_end);
        rest = path.substr(drive.size());
    } else if (path.size() >= 2 && path[1] == ':') {
        drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    const auto last = rest.find_last_of(seps);
    const auto head =
        last == std::string_view::npos ? std::string_view{} : rest.substr(0, last + 1);
    const auto end = head.find_last_not_of(seps);
    return std::string(drive) +
           std::string(end == std::string_view::npos ? head : head.substr(0, end + 1));
}

struct Kestrun::Impl {
    std::string uri;
    std::string rpc_url;
    std::stop_token stop;
    http::Client client;

    // One call; a fault is part of the answer, every other failure is thrown.
    xmlrpc::Answer call(const std::string& method, const std::string& argument,
                        const std::stop_token& call_stop) {
        const std::string body = xmlrpc::encode_call(method, argument);
        http::Request request;
        request.method = http::Method::post;
        request.url = rpc_url;
        request.headers = {"Content-Type: text/xml"};
        request.body = body;
        request.follow_redirects = false;
        request.timeouts.stall = std::chrono::milliseconds::zero();
        const auto response = client.perform(request, call_stop);
        if (response.status != 200) {
            throw HTTPStatusException(response.status, "Kestrun server answered " + method +
                                                           " at " + rpc_url + " with HTTP status " +
                                                           std::to_string(response.status));
        }
        return xmlrpc::decode_answer(response.body);
    }
};

Kestrun::Kestrun(std::string ip, std::string port, bool ssl_enabled, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
    impl_->uri = (ssl_enabled ? "https://" : "http://") + host_for_url(ip) + ":" + port;
    impl_->rpc_url = impl_->uri + "/RPC2";
    impl_->stop = std::move(stop);
    impl_->client = IdleClients::instance().take(impl_->uri);
}

Kestrun::~Kestrun() {
    try {
        close();
    } catch (const http::ConnectionError& e) {
        if (!e.refused()) {
            std::cerr << "Could not end the Kestrun session: " << qualified_type_name(e) << ": "
                      << e.what() << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "Could not end the Kestrun session: " << qualified_type_name(e) << ": "
                  << e.what() << std::endl;
    } catch (const Interrupted&) {
        std::cerr << "Could not end the Kestrun session: stopped before the server answered"
                  << std::endl;
    } catch (...) {
        std::cerr << "Could not end the Kestrun session: unknown failure" << std::endl;
    }
    try {
        IdleClients::instance().keep(impl_->uri, std::move(impl_->client));
    } catch (...) {
        // Not kept: the next session connects anew.
    }
}

ServerReply Kestrun::connect_to_server(const std::string& suite_location) {
    logger().debug("Connecting to Kestrun server with suite " + suite_location);
    try {
        if (impl_->call("startsession", suite_location, impl_->stop).fault) {
            return {false, SUITE_REASON};
        }
    } catch (const http::ConnectionError& e) {
        if (e.refused()) {
            return {false, REFUSED_REASON};
        }
        throw;
    }
    return {true, std::nullopt};
}

bool Kestrun::connect_to_sut(const std::string& sut_name) {
    logger().debug("Connecting to SUT " + sut_name);
    return !impl_->call("execute", "Connect " + quoted("SUT name", sut_name), impl_->stop).fault;
}

RunOutcome Kestrun::execute_script(const std::string& script_path) {
    logger().debug("Executing script \"" + script_path + "\"");
    const auto answer = impl_->call(
        "execute", "runWithNewResults " + quoted("Script path", script_path), impl_->stop);
    if (answer.fault) {
        RunOutcome outcome;
        outcome.status = RunStatus::not_run;
        outcome.output = fault_text(answer.fault->code, answer.fault->string);
        logger().debug(outcome.output);
        return outcome;
    }
    auto outcome = outcome_from_result(*answer.value);
    logger().debug(*outcome.folder_path);
    return outcome;
}

void Kestrun::close() {
    logger().info("Ending session with Kestrun server");
    const GraceStop grace(impl_->stop, CLOSE_GRACE);
    const auto answer = impl_->call("endsession", "", grace.token());
    if (answer.fault) {
        throw FaultException(answer.fault->code, answer.fault->string);
    }
}

const std::string& Kestrun::uri() const {
    return impl_->uri;
}

}  // namespace orvane::kestrun
