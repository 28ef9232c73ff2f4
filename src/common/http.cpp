#include "orvane/http.h"

// Placeholder until the libcurl transport lands.
namespace orvane::http {

std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }

struct Client::Impl {};
Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Response Client::perform(const Request&, const std::stop_token&) {
    throw TransferError("HTTP transport not implemented yet");
}

}  // namespace orvane::http
