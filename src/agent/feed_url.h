#pragma once

#include <optional>
#include <string>
#include <string_view>

// The update feed's URL, built and read with libcurl's URL API.
namespace orvane::wss_interface {

// The feed URL: "wss://" + the network location of `host` + "/ws/1/updates/"
// + project_id + "?token=" + token. The network location is the text after a
// "//" that stands right behind the scheme's ":" (or at the start), up to the
// next "/", "?" or "#"; `host` without "//" is taken as "wss://" + host, and
// "//" elsewhere gives none. project_id and token are percent-encoded (a
// blank in the token as "+"), so that a token holding "&", "#" or "+" reaches
// the server as it is.
std::string add_auth_to_URL(std::string_view host, std::string_view project_id,
                            std::string_view token);

// Where a feed URL leads, as the WebSocket client needs it.
struct FeedUrl {
    std::string host;         // for the resolver and the certificate check: no brackets
    std::string port;         // decimal; 443 when the URL names none
    std::string host_header;  // host, IPv6 in brackets, ":port" unless 443
    std::string target;       // path and query as they stand in the URL
    bool host_is_ip = false;  // the certificate must then hold the address
};

// Reads a "wss://[userinfo@]host[:port]/path?query#fragment" URL; the user
// information and the fragment are not used. nullopt when no client could
// connect with it: another scheme, no host, a port that is no number from 1
// to 65535, or blanks or control characters anywhere.
std::optional<FeedUrl> read_feed_url(std::string_view url);

}  // namespace orvane::wss_interface
