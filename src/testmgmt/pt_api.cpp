/*
 * Sends requests to PractiTest and hands back decoded JSON. Each request method of
 * PractitestClient builds an endpoint and passes it to do_get or do_post, which go through send
 * for the transfer and its retries, turn a failed connection into the client's own exceptions and
 * log failed statuses. read_answer then decides between a JSON value and an exception. Impl holds
 * the credentials, the stop token and the one http::Client that these requests share. files_in_dir
 * and the functions that read answers use none of that state.
 */
#include "orvane/pt_api.h"

#include <algorithm>
#include <stdexcept>

#include "orvane/json_text.h"
#include "orvane/logging.h"
#include "orvane/stop.h"
#include "orvane/utf8_path.h"
#include "run_body.h"

namespace orvane::pt_api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Used for a 503 without a usable Retry-After; a 429 without one waits for the next full minute
// instead.
constexpr seconds UNAVAILABLE_WAIT{30};
// A Retry-After of 0 (or a date gone by) still waits this long, so a peer
// cannot make the client send without pause.
constexpr seconds MIN_WAIT{1};

// Endpoints begin with "/", so the base URL must not end with one. "/a/b//" gives first 1 and last
// 3, hence 3 characters, "a/b"; a text of slashes alone gives an empty string.
std::string trim_slashes(const std::string& text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

std::string text_param(const ParameterSet& params, const std::string& name) {
    return to_text(params.at(name));
}

// How long the service asks us to wait before sending again; nullopt when it
// does not say (or says it in a form HTTP does not define).
std::optional<seconds> retry_after(const http::Response& answer) {
    const auto value = answer.header("Retry-After");
    return value ? http::parse_retry_after(*value) : std::nullopt;
}

// A failed request that the client logs before it throws: 401 throws silently.
bool failed_status(long status) { return status != 200 && status != 401; }

// Until the next full minute of the clock.
seconds to_next_minute() {
    const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    // At 45 seconds past the minute this gives 15, and on the full minute 60, so the wait is
    // between 1 and 60 seconds and cannot be 0.
    return seconds(60 - now.time_since_epoch().count() % 60);
}

std::string plural_seconds(seconds wait) {
    return std::to_string(wait.count()) + (wait.count() == 1 ? " second" : " seconds");
}

}  // namespace

std::vector<std::string> files_in_dir(const std::string& path) noexcept {
    namespace fs = std::filesystem;
    // The error_code overloads cover the file system's own failures; the catch is for what else
    // may throw, such as an allocation, which would end the process in a noexcept function.
    try {
        std::vector<std::string> names;
        if (path.empty()) {
            return names;
        }
        std::error_code ec;
        fs::directory_iterator it(utils::path_from_utf8(path), ec);
        if (ec) {
            return {};
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return {};
            }
            std::error_code type_ec;
            // Follows links; a link that leads nowhere is not a directory.
            if (!it->is_directory(type_ec)) {
                names.push_back(utils::utf8_of(it->path().filename()));
            }
        }
        // An increment that fails makes the iterator equal to the end, so the loop stops and the
        // error shows up here. The names gathered so far are dropped rather than returned as a
        // complete list.
        if (ec) {
            return {};
        }
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

spdlog::logger& logger() {
    static auto instance = log::get_logger("pt_api");
    return *instance;
}

nlohmann::json read_answer(long status, const std::string& body, const std::string& operation,
                           const std::string& email) {
    if (status == 401) {
        throw PractitestClientException("Authentication failed " + operation + ": " + email);
    }
    // 401 has thrown already, so this takes every status but 200; even a 201 counts as failed.
    if (failed_status(status)) {
        throw PractitestClientException("Failed to " + operation + ": " + body);
    }
    try {
        return parse_json(body);
    } catch (const nlohmann::json::exception& e) {
        // parse_error, and out_of_range for a number beyond a double (1e400)
        throw http::InvalidValueError("Answer to " + operation + " is not JSON: " + e.what());
    } catch (const JsonDepthError& e) {
        throw http::InvalidValueError("Answer to " + operation + " is not JSON: " + e.what());
    }
}

nlohmann::json test_custom_fields(const nlohmann::json& answer) {
    // at() throws on a missing member, whereas operator[] on a const value has undefined behaviour
    // there.
    return answer.at("data").at("attributes").at("custom-fields");
}

nlohmann::ordered_json custom_field_ids(const nlohmann::json& answer) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& field : answer.at("data")) {
        const auto& id = field.at("id");
        // An ID of "12" and one of 12 both become "---f-12". A repeated name keeps its first
        // position but takes the later ID: A=1, B=2, A=3 gives A "---f-3", then B "---f-2".
        fields[field.at("attributes").at("name").get<std::string>()] =
            "---f-" + (id.is_string() ? id.get<std::string>() : id.dump());
    }
    return fields;
}

struct PractitestClient::Impl {
    ParameterSet params;
    std::string base_url;
    std::string email;
    std::string access_token;
    std::stop_token stop;
    ClientOptions options;
    http::Client http;

    // Looked up for each call that needs it, not in the constructor, so the calls without a
    // project work when projectId is not set.
    std::string project_id() const { return text_param(params, "projectId"); }

    // Sends the request, again after the wait the service asks for while it
    // answers 429 or 503 and the total wait stays within MAX_RETRY_WAIT.
    http::Response send(http::Method method, const std::string& url, std::string_view body) {
        // Built once and used for each attempt, so a retry repeats the same body and credentials.
        http::Request request;
        request.method = method;
        request.url = url;
        request.body = body;
        request.headers = {"Content-type: application/json"};
        request.auth = http::BasicAuth{email, access_token};
        request.timeouts = options.timeouts;

        milliseconds waited{0};
        for (;;) {
            http::Response answer = http.perform(request, stop);
            if (answer.status != 429 && answer.status != 503) {
                return answer;
            }
            seconds wait = retry_after(answer).value_or(answer.status == 429 ? to_next_minute()
                                                                             : UNAVAILABLE_WAIT);
            wait = std::max(wait, MIN_WAIT);
            // Checked before waiting, so a Retry-After of 900 seconds returns the answer at once
            // and the caller reports it as a failed status. With 503 answers and the default 30
            // seconds, 20 waits add up to 600 and the 21st answer is returned.
            if (waited + wait > MAX_RETRY_WAIT) {
                return answer;
            }
            logger().info((answer.status == 429 ? std::string("Rate limited by PractiTest (429)")
                                                : std::string("PractiTest unavailable (503)")) +
                          "; sending again in " + plural_seconds(wait));
            // The hook replaces the sleep entirely. It has to throw when the stop token fires,
            // because this loop does not test the token itself.
            if (options.wait) {
                options.wait(wait, stop);
            } else {
                sleep_or_throw(stop, wait);
            }
            // Adds the wait that was chosen, not the time that passed, so slow transfers do not
            // use up the limit.
            waited += wait;
        }
    }

    nlohmann::json do_get(const std::string& endpoint, const std::string& operation) {
        http::Response answer;
        try {
            answer = send(http::Method::get, base_url + endpoint, {});
        } catch (const http::ConnectionError& e) {
            throw PractitestClientException("Failed to " + operation + ": " + e.what());
        }
        // Logged here because read_answer throws for these statuses.
        if (failed_status(answer.status)) {
            logger().error("Status code = " + std::to_string(answer.status));
        }
        return read_answer(answer.status, answer.body, operation, email);
    }

    nlohmann::json do_post(const std::string& endpoint, const detail::Payload& payload,
                           const std::string& operation) {
        const std::string url = base_url + endpoint;
        http::Response answer;
        try {
            // send gets a view of the body, so payload has to stay alive and unchanged until the
            // last retry is over.
            answer = send(http::Method::post, url, payload.body);
        } catch (const http::ConnectionError& e) {
            // The same failure that do_get reports as PractitestClientException has a type of its
            // own for a POST, so callers can tell the two apart.
            throw IncorrectURLException("Failed to " + operation + ": " + e.what());
        }
        if (failed_status(answer.status)) {
            logger().error("POST request to " + url + " failed, status code " +
                           std::to_string(answer.status));
            logger().debug("Payload = " + payload.for_log());
            // Only the email is logged; the access token stays out of the log.
            logger().debug("Relevant auth data = " + email);
        }
        return read_answer(answer.status, answer.body, operation, email);
    }
};

PractitestClient::PractitestClient(ParameterSet params, std::stop_token stop, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
    // The three values are read before params is moved into impl_ below; read after that, they
    // would come from a moved-from set.
    impl_->base_url = trim_slashes(params.get_text("api_url"));
    impl_->email = params.get_text_form("email");
    impl_->access_token = params.get_text_form("accessToken");
    impl_->params = std::move(params);
    impl_->stop = std::move(stop);
    impl_->options = std::move(options);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
PractitestClient::~PractitestClient() = default;

const std::string& PractitestClient::base_url() const { return impl_->base_url; }

nlohmann::json PractitestClient::get_project_list() {
    return impl_->do_get("/projects.json", "Get project list");
}

nlohmann::json PractitestClient::get_user_list() {
    return impl_->do_get("/users.json", "Get user list");
}

nlohmann::json PractitestClient::get_project_tests() {
    const auto project = impl_->project_id();
    return impl_->do_get("/projects/" + project + "/tests.json", "Get tests for project " + project);
}

nlohmann::json PractitestClient::custom_fields_for_test(const std::string& test_id) {
    const auto project = impl_->project_id();
    return test_custom_fields(
        impl_->do_get("/projects/" + project + "/tests/" + test_id + ".json",
                      "Get info about test " + test_id + " in project " + project));
}

nlohmann::ordered_json PractitestClient::project_custom_fields() {
    const auto project = impl_->project_id();
    return custom_field_ids(impl_->do_get("/projects/" + project + "/custom_fields.json",
                                          "Get custom fields info in project " + project));
}

nlohmann::json PractitestClient::send_test_results(std::int64_t run_id, const RunOutcome& outcome) {
    // The body is built in full before the first request, and payload lives until do_post returns,
    // so retries need not read the attachments again.
    const auto payload = detail::build_run_body(run_id, outcome, outcome.folder_path.value_or(""),
                                                detail::attachment_names(outcome));
    detail::log_attachments(outcome, payload.contents.size());

    const auto project = impl_->project_id();
    return impl_->do_post("/projects/" + project + "/runs.json", payload,
                          "Upload results for test run " + std::to_string(run_id));
}

}  // namespace orvane::pt_api
