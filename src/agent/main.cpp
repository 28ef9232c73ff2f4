/*
 * Runs one feed session to its end and turns the way it ended into a result: 0 after a clean close
 * or an interrupt, 1 after other exceptions, and ExitRequest after a fatal one.
 */
#include "orvane/agent.h"

#include "orvane/agent_status.h"
#include "orvane/errors.h"
#include "orvane/logging.h"

namespace orvane::agent {

spdlog::logger& logger() {
    static auto instance = log::get_logger("main");
    return *instance;
}

int main(const ParameterSet& params, std::stop_token stop, const wss_interface::SessionTimings& timings) {
    auto& log = logger();
    // Declared before the connection, which is given its address, so that it is destroyed after
    // it.
    status::AgentStatusReporter status(status::status_board().publisher());
    wss_interface::WebSocketConnection connection(params, stop, timings, &status);
    log.debug("Successfully constructed websocket connection");
    log.info("Starting websocket server...");
    int result = 0;
    try {
        connection.run();
    } catch (const Interrupted&) {
        log.info("Interrupt received. Exiting...");
    } catch (const wss_interface::FatalAgentException&) {
        // Its lines are logged; the program ends with status 1 once the session is closed.
        connection.finish_uploads();
        log.info("Stopping websocket server...");
        connection.close();
        throw ExitRequest{1};
    } catch (const std::exception& e) {
        // Goes on to the common ending below, so waiting runs still get their upload time before 1
        // is returned.
        log.critical(e.what());
        result = 1;
    }
    connection.finish_uploads();
    log.info("Stopping websocket server...");
    connection.close();
    return result;
}

}  // namespace orvane::agent
