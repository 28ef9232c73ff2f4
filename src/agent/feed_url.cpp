/*
 * Builds the feed address from a host, a project and a token, and takes such an address apart
 * again for the connection. Both directions go through a libcurl URL handle that lives for one
 * call, so calls share no state. The builder returns a text even when libcurl refuses the parts,
 * by joining them itself; it is the reader that turns an unusable address into nullopt.
 */
#include "feed_url.h"

#include <curl/curl.h>

#include <memory>

#include <boost/asio/ip/address.hpp>

namespace orvane::wss_interface {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Null when libcurl cannot allocate the handle, so both callers test it before use.
UrlHandle new_url() {
    return UrlHandle(curl_url(), &curl_url_cleanup);
}

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // Flags 0 ask for the part as it stands: percent-encoding stays, and a port the URL does not
    // name is reported as missing.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    // Owned before the copy, so that libcurl's buffer is freed even if building the string throws.
    const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
    return std::string(owned.get());
}

// The text after the "//" that follows the scheme (or starts the text), up to
// the next "/", "?" or "#"; empty when no "//" stands there.
std::string_view network_location(std::string_view url) {
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        url.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
            std::string_view::npos) {
        url.remove_prefix(colon + 1);
    }
    if (url.substr(0, 2) != "//") {
        return {};
    }
    url.remove_prefix(2);
    return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

std::string add_auth_to_URL(std::string_view host, std::string_view project_id,
                            std::string_view token) {
    const std::string given = host.find("//") != std::string_view::npos ? std::string(host)
                                                                         : "wss://" + std::string(host);
    const std::string base = "wss://" + std::string(network_location(given));
    const std::string path = "/ws/1/updates/" + std::string(project_id);
    const std::string query = "token=" + std::string(token);

    const UrlHandle feed = new_url();
    // With CURLU_APPENDQUERY the first "=" stays and later ones are encoded: the token "a&b=c"
    // gives "token=a%26b%3Dc".
    if (feed && curl_url_set(feed.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_set(feed.get(), CURLUPART_QUERY, query.c_str(), CURLU_URLENCODE | CURLU_APPENDQUERY) ==
            CURLUE_OK) {
        if (auto text = url_part(feed.get(), CURLUPART_URL)) {
            return std::move(*text);
        }
    }
    // A network location no client could connect to: the URL only names it in
    // the error lines, but the token is encoded all the same.
    const std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(nullptr, token.data(), static_cast<int>(token.size())), &curl_free);
    return base + path + "?token=" + (encoded ? encoded.get() : "");
}

std::optional<FeedUrl> read_feed_url(std::string_view url) {
    // The NUL test is needed because c_str() below would hand libcurl just the text before it.
    constexpr std::string_view scheme = "wss://";
    // The URL API would read "wss:///x" as host "x": an empty host is refused here.
    if (url.substr(0, scheme.size()) != scheme || url.substr(scheme.size(), 1) == "/" ||
        url.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const UrlHandle parsed = new_url();
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    const auto port = url_part(parsed.get(), CURLUPART_PORT).value_or("443");
    if (!host || host->empty() || port == "0") {
        return std::nullopt;
    }
    FeedUrl out;
    out.port = port;
    const bool bracketed = host->front() == '[';
    out.host_header = *host;
    // For host "[fe80::1]" with zone "eth0", host becomes "fe80::1%eth0" and host_header
    // "[fe80::1%25eth0]", since "%" itself must be encoded inside a URL.
    if (bracketed) {
        out.host = host->substr(1, host->size() - 2);
        if (const auto zone = url_part(parsed.get(), CURLUPART_ZONEID)) {
            out.host += "%" + *zone;
            out.host_header = "[" + out.host.substr(0, out.host.find('%')) + "%25" + *zone + "]";
        }
    } else {
        out.host = std::move(*host);
    }
    // Added after the brackets are in place, as in "[::1]:8443".
    if (port != "443") {
        out.host_header += ":" + port;
    }
    boost::system::error_code ec;
    // The error_code overload reports a DNS name through ec instead of throwing.
    boost::asio::ip::make_address(out.host, ec);
    out.host_is_ip = !ec;
    out.target = url_part(parsed.get(), CURLUPART_PATH).value_or("/");
    if (const auto query = url_part(parsed.get(), CURLUPART_QUERY)) {
        out.target += "?" + *query;
    }
    return out;
}

}  // namespace orvane::wss_interface
