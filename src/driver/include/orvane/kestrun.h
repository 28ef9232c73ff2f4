#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <spdlog/logger.h>

#include "orvane/run_outcome.h"

// Module `kestrun`: the client of the Kestrun XML-RPC server of the Orvane
// GUI-test tool.
namespace orvane::kestrun {

// The module's logger ("kestrun"), created on first use.
spdlog::logger& logger();

struct ServerReply {
    bool success = false;
    std::optional<std::string> reason;  // only when success is false
};

// One session with the Kestrun server. Created, used and released on one
// thread, for one notification. Releasing it ends the session (endsession);
// the release never throws.
class Kestrun {
public:
    // Makes no call. With ssl_enabled the client speaks HTTPS, the server's
    // certificate verified as for the REST client. A stop request aborts any
    // call within a second (the call then throws orvane::Interrupted).
    Kestrun(std::string ip, std::string port, bool ssl_enabled, std::stop_token stop = {});
    ~Kestrun();
    Kestrun(const Kestrun&) = delete;
    Kestrun& operator=(const Kestrun&) = delete;

    ServerReply connect_to_server(const std::string& suite_location = "");
    bool connect_to_sut(const std::string& sut_name);
    RunOutcome execute_script(const std::string& script_path);
    void close();

    const std::string& uri() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::kestrun
