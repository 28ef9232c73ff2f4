#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "orvane/errors.h"
#include "orvane/parameter_set.h"
#include "orvane/run_outcome.h"

// Module `pt_api`: the client of the PractiTest REST API.
namespace orvane::pt_api {

// The module's logger ("pt_api"), created on first use.
spdlog::logger& logger();

// The service rejected the credentials or a request, or a GET failed to connect.
ORVANE_DECLARE_ERROR(PractitestClientException, Error, "pt_api");
// A POST failed to connect to the API at all.
ORVANE_DECLARE_ERROR(IncorrectURLException, Error, "pt_api");
// Two further failures pass through unmapped: orvane::http::InvalidValueError
// (malformed URL, or a success answer whose body is not JSON) and
// orvane::http::TransferError (any other failure of the HTTP client).

class PractitestClient {
public:
    // Reads api_url, email and accessToken; throws MissingParameterError when
    // one is missing. `stop` aborts transfers and waits.
    explicit PractitestClient(ParameterSet params, std::stop_token stop = {});
    ~PractitestClient();
    PractitestClient(const PractitestClient&) = delete;
    PractitestClient& operator=(const PractitestClient&) = delete;

    nlohmann::json get_project_list();
    nlohmann::json get_user_list();
    nlohmann::json get_project_tests();
    nlohmann::json custom_fields_for_test(const std::string& test_id);
    nlohmann::ordered_json project_custom_fields();
    // Uploads the outcome as a run of instance `run_id` and returns the
    // decoded answer.
    nlohmann::json send_test_results(std::int64_t run_id, const RunOutcome& outcome);

    const std::string& base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::pt_api
