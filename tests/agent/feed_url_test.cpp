// Building the feed URL from the dialog's texts, and reading it back for the
// WebSocket client.
#include "feed_url.h"

#include <gtest/gtest.h>

namespace orvane::wss_interface {
namespace {

TEST(AddAuthToUrl, TakesOnlyTheNetworkLocationOfTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"feed.example.org", "wss://feed.example.org"},
        {"feed.example.org:9000", "wss://feed.example.org:9000"},
        {"https://Feed.Example.ORG:8443/some/path", "wss://Feed.Example.ORG:8443"},
        {"ws://h.example.org", "wss://h.example.org"},
        {"user:pw@Host", "wss://user:pw@Host"},
        {"host?x=1", "wss://host"},
        {"host#frag", "wss://host"},
        {"http://host:1?q#f", "wss://host:1"},
        {"//host:1/x", "wss://host:1"},
        {"a1+b-c.d://h", "wss://h"},
        {"[::1]:8443", "wss://[::1]:8443"},
        {"https://[2001:db8::7]/x", "wss://[2001:db8::7]"},
        // "//" not directly behind a scheme: no network location.
        {"host/a//b", "wss://"},
        {"a_b://h", "wss://"},
        {"localhost:8080//x", "wss://"},
        // The URL API writes an IPv4 address in its usual form.
        {"127.1:5", "wss://127.0.0.1:5"},
        {"", "wss://"},
    };
    for (const auto& [host, start] : cases) {
        EXPECT_EQ(add_auth_to_URL(host, "42", "T0k"), std::string(start) + "/ws/1/updates/42?token=T0k")
            << host;
    }
}

TEST(AddAuthToUrl, PercentEncodesProjectAndToken) {
    EXPECT_EQ(add_auth_to_URL("h", "My Project", "a b&c=%2F/?#\u00fc+"),
              "wss://h/ws/1/updates/My%20Project?token=a+b%26c%3d%252F%2f%3f%23%c3%bc%2b");
    // A network location that no client could use still gets the token encoded.
    EXPECT_EQ(add_auth_to_URL("host/a//b", "1", "a&b"), "wss:///ws/1/updates/1?token=a%26b");
    EXPECT_EQ(add_auth_to_URL("https://localhost:http/x", "1", "a b"),
              "wss://localhost:http/ws/1/updates/1?token=a%20b");
}

struct ReadCase {
    const char* url;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
    bool host_is_ip;
};

TEST(ReadFeedUrl, GivesWhatTheClientConnectsToAndAsksFor) {
    const ReadCase cases[] = {
        {"wss://h/ws/1/updates/7?token=a%26b", "h", "443", "h", "/ws/1/updates/7?token=a%26b", false},
        {"wss://Feed.Example.ORG:8443/p", "Feed.Example.ORG", "8443", "Feed.Example.ORG:8443", "/p", false},
        {"wss://h:443/p", "h", "443", "h", "/p", false},
        {"wss://h:00080/p", "h", "80", "h:80", "/p", false},
        {"wss://h:/p", "h", "443", "h", "/p", false},
        {"wss://h:65535", "h", "65535", "h:65535", "/", false},
        {"wss://h?q=1", "h", "443", "h", "/?q=1", false},
        // User information and fragment are not sent.
        {"wss://user:pw@h/p?q#frag", "h", "443", "h", "/p?q", false},
        {"wss://127.0.0.1:9/p", "127.0.0.1", "9", "127.0.0.1:9", "/p", true},
        {"wss://[::1]:8443/p", "::1", "8443", "[::1]:8443", "/p", true},
        {"wss://[::ffff:127.0.0.1]/p", "::ffff:127.0.0.1", "443", "[::ffff:127.0.0.1]", "/p", true},
        {"wss://[fe80::1%25eth0]:9/p", "fe80::1%eth0", "9", "[fe80::1%25eth0]:9", "/p", true},
        // The token's escapes reach the server as they stand.
        {"wss://h/ws/1/updates/7?token=a+b%2B%25%23", "h", "443", "h", "/ws/1/updates/7?token=a+b%2B%25%23", false},
    };
    for (const auto& c : cases) {
        const auto url = read_feed_url(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->host_header, c.host_header) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
        EXPECT_EQ(url->host_is_ip, c.host_is_ip) << c.url;
    }
}

TEST(ReadFeedUrl, RefusesWhatNoClientCouldConnectWith) {
    for (const std::string url : {
             "wss:///ws/1/updates/7?token=t",  // no host (the URL API would take "ws")
             "wss://",
             "https://h/p",
             "WSS://h/p",
             "h/p",
             "wss://localhost:http/p",
             "wss://h:0/p",
             "wss://h:65536/p",
             "wss://h:-1/p",
             "wss://[::1/p",
             "wss://ex ample/p",
             "wss://h/p q",
             "wss://h/p?token=a b",
             "wss://h/p\r\nX-Injected: 1",
             "wss://h/p\x7f",
         }) {
        EXPECT_FALSE(read_feed_url(url)) << url;
    }
    EXPECT_FALSE(read_feed_url(std::string("wss://h/p\0q", 11)));
}

// What the builder makes, the reader takes, with the token's encoding intact.
TEST(ReadFeedUrl, ReadsWhatAddAuthToUrlBuilds) {
    const auto url = read_feed_url(add_auth_to_URL("https://[::1]:8443/x", "7", "a&b #+/"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->host_header, "[::1]:8443");
    EXPECT_EQ(url->target, "/ws/1/updates/7?token=a%26b+%23%2b%2f");
}

}  // namespace
}  // namespace orvane::wss_interface
