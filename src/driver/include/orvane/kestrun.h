#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "orvane/errors.h"
#include "orvane/run_outcome.h"

// Module `kestrun`: the client of the Kestrun XML-RPC server of the Orvane
// GUI-test tool.
namespace orvane::kestrun {

// The module's logger ("kestrun"), created on first use.
spdlog::logger& logger();

// Base of the failures this module raises itself. Transport failures pass
// through as the orvane::http kinds (http.ConnectionError, http.TransferError,
// http.InvalidValueError).
ORVANE_DECLARE_ERROR(KestrunException, Error, "kestrun");

// The server answered with an HTTP status other than 200.
class HTTPStatusException : public KestrunException {
public:
    HTTPStatusException(long status, const std::string& message)
        : KestrunException(message), status_(status) {}
    long status() const noexcept { return status_; }
    const char* type_name() const noexcept override { return "HTTPStatusException"; }
    const char* module_name() const noexcept override { return "kestrun"; }

private:
    long status_;
};

// The answer is not an XML-RPC answer, or the script result lacks a member
// or has one of the wrong type; the message names the member.
ORVANE_DECLARE_ERROR(MalformedAnswerException, KestrunException, "kestrun");

// A SUT name or script path that would change the command it is quoted in
// (a double quote or a control character); nothing is sent.
ORVANE_DECLARE_ERROR(UnsafeArgumentException, KestrunException, "kestrun");

// An XML-RPC fault where the operation has no other use for it (close).
// The message is the fault text, e.g. <Fault 4: 'abc'>.
class FaultException : public KestrunException {
public:
    FaultException(int code, std::string fault_string);
    int code() const noexcept { return code_; }
    const std::string& fault_string() const noexcept { return fault_string_; }
    const char* type_name() const noexcept override { return "FaultException"; }
    const char* module_name() const noexcept override { return "kestrun"; }

private:
    int code_;
    std::string fault_string_;
};

// The text form of a fault: "<Fault " code ": " repr(string) ">", the string
// quoted and escaped as Python's repr() does (UTF-8 in and out).
std::string fault_text(int code, std::string_view fault_string);

namespace xmlrpc {
struct Value;
}

// The outcome of a script run from its answer, the members read in this
// order: Result (struct), Result/Status (string), Output (string),
// Result/LogFile (string), Result/Duration (any type). Throws
// MalformedAnswerException naming the first member missing or mistyped.
RunOutcome outcome_from_result(const xmlrpc::Value& answer);

enum class PathRules { posix, windows };
#ifdef _WIN32
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::windows;
#else
inline constexpr PathRules NATIVE_PATH_RULES = PathRules::posix;
#endif

// The directory part of `path`: everything before its last separator, the
// trailing separators removed unless only a root remains; "" without a
// separator. Windows rules: "\" and "/" both separate, and a drive ("C:") or
// UNC share ("\\server\share") prefix belongs to the directory part.
std::string directory_part(std::string_view path, PathRules rules = NATIVE_PATH_RULES);

struct ServerReply {
    bool success = false;
    std::optional<std::string> reason;  // only when success is false
};

// One session with the Kestrun server. Created, used and released on one
// thread, for one notification. Releasing it ends the session (endsession);
// the release never throws.
//
// Every call POSTs to {uri}/RPC2 and has no time limit, except the 60 s
// allowed to make the connection. A failure that no operation below turns
// into a result reaches the caller: http::ConnectionError (refused() tells a
// refused connection), http::TransferError, http::InvalidValueError,
// HTTPStatusException, MalformedAnswerException.
//
// A released client leaves its connection open for the next client of the
// same server (same scheme, host and port), where the server keeps it open;
// a connection that the server has closed meanwhile is replaced unnoticed.
class Kestrun {
public:
    // How long endsession may still take once a stop has been requested.
    static constexpr std::chrono::milliseconds CLOSE_GRACE{1000};

    // Makes no call. `ip` is a host name or address, `port` its text. With
    // ssl_enabled the client speaks HTTPS, the server's certificate verified
    // as for the REST client; without, plain HTTP. A stop request aborts any
    // call within a second: the call then throws orvane::Interrupted.
    Kestrun(std::string ip, std::string port, bool ssl_enabled, std::stop_token stop = {});
    // Calls close(); a refused connection is ignored, any other failure is
    // written to standard error. Never throws.
    ~Kestrun();
    Kestrun(const Kestrun&) = delete;
    Kestrun& operator=(const Kestrun&) = delete;

    // startsession(suite_location). A refused connection or a fault gives
    // success false with the reason; other failures are thrown.
    ServerReply connect_to_server(const std::string& suite_location = "");
    // execute('Connect "<sut_name>"'). False on a fault; other failures are
    // thrown, UnsafeArgumentException before sending anything.
    bool connect_to_sut(const std::string& sut_name);
    // execute('runWithNewResults "<script_path>"'); returns when the script
    // has finished. A fault gives a "NOT RUN" outcome holding the fault text;
    // other failures are thrown, UnsafeArgumentException before sending anything.
    RunOutcome execute_script(const std::string& script_path);
    // endsession(""). Every failure is thrown, a fault as FaultException.
    // Always sends the call, also after a stop request; the stop then ends
    // it CLOSE_GRACE after the request at the latest.
    void close();

    // "http://host:port" or "https://host:port".
    const std::string& uri() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::kestrun
