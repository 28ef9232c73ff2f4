#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "orvane/errors.h"
#include "orvane/http.h"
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

// Longest time one request waits in all for the service to accept it again
// after 429 (rate limit) or 503 (maintenance) answers.
inline constexpr std::chrono::minutes MAX_RETRY_WAIT{10};

struct ClientOptions {
    // Connect and stall limits of every request.
    http::Timeouts timeouts;
    // Waits before a request is sent again after a 429 or 503 answer; must
    // throw Interrupted when the stop token ends the wait. Empty: sleep.
    // A seam for tests, which shorten or record the waits.
    std::function<void(std::chrono::milliseconds, const std::stop_token&)> wait;
};

// Names of the entries directly inside `path` that are not directories
// (links that do not lead to a directory included), in the order the file
// system lists them. Never fails: an empty list when the path is missing, not
// a directory, empty, or cannot be listed.
std::vector<std::string> files_in_dir(const std::string& path) noexcept;

// How the client reads the answer to a request, apart from the transfer (the
// requests below use these; they need no network).
//
// The decoded body of a 200 answer. Status 401 throws PractitestClientException
// "Authentication failed {operation}: {email}", any other status
// PractitestClientException "Failed to {operation}: {body}". A 200 answer whose
// body is not JSON, or nests deeper than MAX_JSON_DEPTH, throws
// http::InvalidValueError.
nlohmann::json read_answer(long status, const std::string& body, const std::string& operation,
                           const std::string& email);
// The data/attributes/custom-fields of a decoded answer about one test; a
// missing member is a nlohmann::json::exception.
nlohmann::json test_custom_fields(const nlohmann::json& answer);
// Field name -> "---f-" + the field's ID (a text ID as it is, any other as
// JSON) for each element of a decoded answer's data list, in order; a later
// field of the same name replaces the earlier one's ID. A missing member is a
// nlohmann::json::exception.
nlohmann::ordered_json custom_field_ids(const nlohmann::json& answer);

// Used on one thread, one request at a time.
class PractitestClient {
public:
    // Reads api_url (must be a text), email and accessToken; throws
    // MissingParameterError when one is missing, std::invalid_argument when
    // api_url is not a text. `stop` aborts transfers and waits (Interrupted).
    explicit PractitestClient(ParameterSet params, std::stop_token stop = {},
                              ClientOptions options = {});
    ~PractitestClient();
    PractitestClient(const PractitestClient&) = delete;
    PractitestClient& operator=(const PractitestClient&) = delete;

    nlohmann::json get_project_list();
    nlohmann::json get_user_list();
    nlohmann::json get_project_tests();
    // The test's data/attributes/custom-fields; a missing member is a
    // nlohmann::json::exception.
    nlohmann::json custom_fields_for_test(const std::string& test_id);
    // Field name -> "---f-" + the field's ID, in the answer's order; a later
    // field of the same name replaces the earlier one's ID.
    nlohmann::ordered_json project_custom_fields();
    // Uploads the outcome as a run of instance `run_id` (attachments: the
    // files directly inside outcome.folder_path whose names do not begin with
    // ".") and returns the decoded answer. A file that cannot be read throws
    // std::system_error before anything is sent.
    nlohmann::json send_test_results(std::int64_t run_id, const RunOutcome& outcome);

    // api_url without any "/" at its start or end.
    const std::string& base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::pt_api
