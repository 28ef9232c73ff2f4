/*
 * Performs HTTP requests through libcurl and turns the outcome into a Response or a typed
 * exception. Client::perform checks the URL, resets its reused handle, sets the options and runs
 * the transfer, during which static callbacks collect headers and body, feed a streamed body and
 * watch for a stop or a stall. The callbacks share one Transfer on perform's stack; an exception
 * inside one is stored there, because it must not unwind through libcurl's C frames, and is
 * rethrown once libcurl has returned. The free functions check URLs and read HTTP dates and
 * Retry-After values.
 */
#include "orvane/http.h"
#include "orvane/system_trust.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <strings.h>

namespace orvane::http {
namespace {

// libcurl's OS error for a refused connection: Winsock has its own numbers.
#ifdef _WIN32
constexpr long CONNECTION_REFUSED = 10061;  // WSAECONNREFUSED
#else
constexpr long CONNECTION_REFUSED = ECONNREFUSED;
#endif


using Clock = std::chrono::steady_clock;

// One redirect more ends the transfer with CURLE_TOO_MANY_REDIRECTS, which fail() turns into a
// TransferError.
constexpr long MAX_REDIRECTS = 30;
// Bytes a streamed body is read in: fewer calls and sends than curl's 64 KiB.
constexpr long UPLOAD_BUFFER = 512 * 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlText>;

void global_init() {
    // The static runs the initialisation once, even with several threads arriving together, and
    // keeps its result: after a failure every later call throws again without a new attempt.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        throw TransferError(std::string("libcurl could not start: ") + curl_easy_strerror(rc));
    }
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first, since string_views need not end in a null and strncasecmp must
    // not read past the shorter one.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Throws InvalidValueError unless the URL parses, has the scheme http or https and names a host.
// perform calls it before touching the handle, so a bad URL fails without any network traffic.
void check_url(const std::string& url) {
    UrlHandle parsed(curl_url());
    if (!parsed) {
        throw std::bad_alloc();
    }
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        throw InvalidValueError("Invalid URL '" + url + "': " + curl_url_strerror(rc));
    }
    char* raw = nullptr;
    // The result code is not needed: on failure `raw` stays null and the test below refuses the
    // URL. On success libcurl allocated the text, so CurlString frees it with curl_free.
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0);
    const CurlString scheme(raw);
    if (!scheme || (std::string_view(scheme.get()) != "http" &&
                    std::string_view(scheme.get()) != "https")) {
        throw InvalidValueError("Invalid URL '" + url + "': unsupported scheme '" +
                                (scheme ? scheme.get() : "") + "'");
    }
    // libcurl reads "http:///x" as host "x"; an empty authority has no host.
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep + 3 >= url.size() || url[sep + 3] == '/' ||
        url[sep + 3] == '?' || url[sep + 3] == '#') {
        throw InvalidValueError("Invalid URL '" + url + "': No host part in the URL");
    }
}

namespace {

void append(Slist& list, const char* line) {
    // libcurl copies the line. On failure it returns null and leaves the old list intact, so
    // `list` still owns it when the exception leaves.
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) {
        throw std::bad_alloc();
    }
    // On success the old head is part of (or is) the grown list.
    (void)list.release();
    list.reset(grown);
}

bool is_tls_failure(CURLcode rc) {
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Seconds since the epoch that an HTTP-date names, as libcurl reads it.
std::optional<std::int64_t> http_date_seconds(const std::string& text) {
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(when);
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Letter case is ignored, and of several headers with the same name the first one received is
// returned.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string_view method_name(Method method) {
    return method == Method::get ? "GET" : "POST";
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
    using std::chrono::system_clock;
    const auto seconds = http_date_seconds(text);
    if (!seconds) {
        return std::nullopt;
    }
    // from_time_t would overflow outside this range.
    constexpr auto first = std::chrono::ceil<std::chrono::seconds>(
        system_clock::time_point::min().time_since_epoch()).count();
    constexpr auto last = std::chrono::floor<std::chrono::seconds>(
        system_clock::time_point::max().time_since_epoch()).count();
    // A date outside the clock's range becomes the nearest end instead of nullopt: with 64-bit
    // nanosecond ticks the range ends in 2262, so a date in 3000 gives that end. The bounds are
    // rounded inwards, so converting them back cannot overflow either.
    return system_clock::time_point(std::chrono::seconds(std::clamp(*seconds, first, last)));
}

// Accepts a number of seconds or an HTTP date and returns a wait from zero up to
// RETRY_AFTER_LIMIT. Empty or unreadable text gives nullopt, which differs from a wait of zero.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    using std::chrono::seconds;
    constexpr seconds limit = RETRY_AFTER_LIMIT;
    value = trim(value);
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros do not count towards the length: "000000000005" has one significant digit
        // and gives 5 s. For all zeros the position is npos, which min turns into the size, so
        // `digits` is empty and the result is 0. More than nine significant digits return the
        // limit before stoll could overflow.
        const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
        if (digits.size() > 9) {
            return limit;
        }
        return std::min(seconds(std::stoll(std::string(value))), limit);
    }
    const auto when = http_date_seconds(std::string(value));
    if (!when) {
        return std::nullopt;
    }
    // In whole seconds from the start of the current second, so a fraction
    // of a second left counts as one; no time_point is built from the date.
    const auto from = std::chrono::floor<seconds>(now.time_since_epoch()).count();
    // With `now` at 100.4 s, `from` is 100: a date at 103 gives 3 s, and a date at 90 is clamped
    // to 99, whose difference of -1 becomes 0. Clamping before the subtraction keeps extreme dates
    // from overflowing it.
    const auto bounded = std::clamp(*when, from - 1, from + limit.count());
    return seconds(std::max<std::int64_t>(bounded - from, 0));
}

struct Client::Impl {
    // Created on first use and kept between requests, so that connections can be reused. libcurl
    // forbids using one handle from two threads at the same time, so calls on one Client must not
    // overlap.
    EasyHandle easy;

    // State of one perform(), read by the callbacks.
    struct Transfer {
        // This pointer and `stop` borrow perform's arguments and are valid only while it runs.
        const Request* request = nullptr;
        const std::stop_token* stop = nullptr;
        Response response;
        long block_status = 0;          // status of the header block being read
        bool block_has_location = false;
        bool final_headers_done = false;  // the final answer's header block is complete
        // libcurl reports CURLE_ABORTED_BY_CALLBACK whichever reason on_progress had; this flag
        // and `stalled` let fail() tell them apart.
        bool interrupted = false;
        bool stalled = false;
        // No real byte count is -1, so the first progress call always sees a change and starts the
        // stall clock there.
        curl_off_t moved = -1;
        Clock::time_point last_move;
        std::uint64_t body_offset = 0;    // next byte of a body_source to send
        std::exception_ptr failure;       // thrown inside a callback; rethrown after
    };

    // libcurl passes one complete header line per call, including the status line and the blank
    // line that closes a block. The data has no terminating null, and a return value other than
    // `n` aborts the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        try {
            const std::string_view line(data, n);
            const auto content = trim(line);
            if (line.rfind("HTTP/", 0) == 0) {
                // A new answer begins (interim, redirect or final): keep only its headers.
                t.response.headers.clear();
                t.block_has_location = false;
                t.block_status = 0;
                const auto space = line.find(' ');
                if (space != std::string_view::npos) {
                    // Takes the three characters after the first space: both "HTTP/1.1 200 OK" and
                    // "HTTP/2 200" give 200. Without a space the status stays 0.
                    t.block_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(),
                                                 nullptr, 10);
                }
            } else if (content.empty()) {
                // A 100, or a 302 with a Location while redirects are followed, means that another
                // answer is coming. A 302 without a Location, or with following turned off, is
                // itself the final answer.
                const bool interim = t.block_status >= 100 && t.block_status < 200;
                const bool followed = t.request->follow_redirects && is_redirect(t.block_status) &&
                                      t.block_has_location;
                if (!interim && !followed) {
                    t.final_headers_done = true;
                }
            } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
                // Only the first colon separates name and value, so a value such as a URL keeps
                // its own colons. Lines without a colon are dropped.
                const auto name = trim(content.substr(0, colon));
                if (iequals(name, "Location")) {
                    t.block_has_location = true;
                }
                t.response.headers.emplace_back(std::string(name),
                                                std::string(trim(content.substr(colon + 1))));
            }
        } catch (...) {
            t.failure = std::current_exception();
            return 0;
        }
        return n;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        try {
            t.response.body.append(data, size * count);
        } catch (...) {
            t.failure = std::current_exception();
            // Accepting fewer bytes than were offered makes libcurl stop; perform then rethrows
            // `failure` rather than reporting the write error.
            return 0;
        }
        return size * count;
    }

    // Hands libcurl the next piece of the body source; returning 0 marks the end of the body. For
    // 1,000,000 bytes and a buffer of 524,288, the first call can deliver 524,288, the second
    // 475,712, and a third returns 0.
    static size_t on_read(char* buffer, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        const auto& source = *t.request->body_source;
        try {
            if (t.body_offset >= source.size) {
                return 0;
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(size * count, source.size - t.body_offset));
            const std::size_t got = source.read(t.body_offset, buffer, want);
            // The full size has already been announced to the server, so a source that ends early
            // must fail the request. A short read is fine: the next call goes on from the new
            // offset.
            if (got == 0 || got > want) {
                throw TransferError("The request body ended after " + std::to_string(t.body_offset) +
                                    " of " + std::to_string(source.size) + " bytes");
            }
            t.body_offset += got;
            return got;
        } catch (...) {
            t.failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // libcurl calls this to send the body again, for example after a redirect that keeps the POST
    // or when a reused connection turns out dead. Setting the offset is enough, since on_read
    // passes it to the source each time. An offset equal to the size is valid and means nothing is
    // left to send.
    static int on_seek(void* user, curl_off_t offset, int origin) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > t.request->body_source->size) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        t.body_offset = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // libcurl calls this often while data moves and about once a second when idle, so a stop or
    // stall may be noticed with that delay. A nonzero return aborts the transfer.
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                           curl_off_t ulnow) noexcept {
        (void)dltotal;
        (void)ultotal;
        auto& t = *static_cast<Transfer*>(user);
        // Tested before the stall, so a requested stop ends as Interrupted even when the
        // connection has stalled as well.
        if (t.stop->stop_requested()) {
            t.interrupted = true;
            return 1;
        }
        const auto now = Clock::now();
        const curl_off_t moved = dlnow + ulnow;
        // Any difference counts as movement, not just growth, because the counters can start again
        // for a new request after a redirect. Time spent connecting or waiting for the answer
        // moves no bytes and so counts towards the stall limit; a limit of zero turns the check
        // off.
        if (moved != t.moved) {
            t.moved = moved;
            t.last_move = now;
        } else if (t.request->timeouts.stall.count() > 0 &&
                   now - t.last_move >= t.request->timeouts.stall) {
            t.stalled = true;
            return 1;
        }
        return 0;
    }

    // The system's trust, SSL_CERT_FILE and SSL_CERT_DIR honoured.
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) noexcept {
        // An error here ends the handshake, and is_tls_failure maps this code to Cause::tls, so
        // the transfer does not go on without the system's trust.
        return tls::use_system_trust(static_cast<SSL_CTX*>(ssl_ctx))
                   ? CURLE_OK
                   : CURLE_SSL_CACERT_BADFILE;
    }

    // Maps a failed transfer to an exception; it never returns. The order of the tests matters,
    // because the earlier ones pick out causes that the plain result code would put in a broader
    // class.
    [[noreturn]] void fail(CURLcode rc, const char* error_text, Transfer& t) {
        // The error buffer holds details of this transfer; the generic text serves when libcurl
        // left it empty.
        const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
        long redirects = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
        long connect_code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
        using Cause = ConnectionError::Cause;

        if (rc == CURLE_ABORTED_BY_CALLBACK && t.interrupted) {
            throw Interrupted{};
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
            throw ConnectionError(Cause::stalled,
                                  "No data moved for " +
                                      std::to_string(t.request->timeouts.stall.count()) +
                                      " ms; the connection has stalled");
        }
        // With no redirect followed, the URL is the caller's and the value is invalid. After a
        // redirect the bad address came from a server, so it falls through to TransferError.
        if ((rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) && redirects == 0) {
            throw InvalidValueError(text);
        }
        // The connect code is the proxy's answer to CONNECT, and 0 when there was none. A 407 is
        // caught here, before its result code could be taken for a broken connection to the
        // server.
        if (connect_code >= 300 || rc == CURLE_PROXY || rc == CURLE_COULDNT_RESOLVE_PROXY) {
            throw ConnectionError(Cause::proxy, text);
        }
        switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            throw ConnectionError(Cause::resolve, text);
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
            // The OS error separates a host that turned the connection down from one that could
            // not be reached.
            throw ConnectionError(os_errno == CONNECTION_REFUSED ? Cause::refused : Cause::unreachable,
                                  text);
        }
        case CURLE_OPERATION_TIMEDOUT:
            throw ConnectionError(Cause::timeout, text);
        default:
            break;
        }
        if (is_tls_failure(rc)) {
            throw ConnectionError(Cause::tls, text);
        }
        if (rc == CURLE_TOO_MANY_REDIRECTS) {
            throw TransferError(text);
        }
        // Before the final headers are complete, these codes mean that the connection broke
        // without a usable answer; later they mean a body cut short, which is a TransferError.
        // Even with Cause::broken the server may already have received the request.
        if (!t.final_headers_done &&
            (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
             rc == CURLE_PARTIAL_FILE || rc == CURLE_WEIRD_SERVER_REPLY ||
             rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM)) {
            throw ConnectionError(Cause::broken, text);
        }
        throw TransferError(text);
    }

    // The request's own headers, and an empty Expect: unless it sets one:
    // the body goes at once instead of after a "100 Continue".
    static Slist header_list(const Request& request) {
        Slist headers;
        bool has_expect = false;
        for (const auto& header : request.headers) {
            // substr shortens to what is there, so headers under seven characters are harmless,
            // and "expect: 100-continue" matches in any letter case.
            has_expect = has_expect || iequals(std::string_view(header).substr(0, 7), "Expect:");
            append(headers, header.c_str());
        }
        if (!has_expect) {
            append(headers, "Expect:");
        }
        return headers;
    }

    // The method with its body, and the credentials.
    static void set_method_and_body(CURL* h, const Request& request, Transfer& t) {
        // A GET ignores both kinds of body; for a POST, body_source takes precedence over body.
        if (request.method == Method::get) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (request.body_source) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
            // Announces the length in advance; on_read must then deliver exactly this many bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body_source->size));
            curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
        } else {
            // The body is sent from the caller's buffer, never copied.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
        if (request.auth) {
            // Basic alone is sent with the first request; libcurl keeps it
            // from any other host a redirect leads to.
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
            curl_easy_setopt(h, CURLOPT_USERNAME, request.auth->user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, request.auth->password.c_str());
        }
    }

    // TLS checks, time limits and the callbacks that fill `t`.
    static void set_checks_and_callbacks(CURL* h, const Request& request, Transfer& t) {
        // VERIFYPEER checks the certificate chain, and VERIFYHOST at 2 also requires the
        // certificate to match the host name; either one alone would accept a certificate it
        // should refuse.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // Null clears libcurl's default CA file and folder, leaving on_ssl_ctx to supply the
        // trust.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);

        // Limits the connection phase only. No limit is set for the whole transfer, so a long one
        // may continue as long as bytes keep moving within the stall limit.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.timeouts.connect.count()));
        // Progress calls are off by default; without this line on_progress would not run, and
        // neither a stop nor a stall would end a transfer.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

        // A proxy's CONNECT answer is not the answer's header block.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    }

    CURL* handle() {
        if (!easy) {
            global_init();
            easy.reset(curl_easy_init());
            if (!easy) {
                throw TransferError("libcurl could not create a handle");
            }
        }
        return easy.get();
    }

    // The URL is checked before the stop token, so an invalid URL is reported even when a stop was
    // already requested. `request` and `stop` must stay valid and unchanged until this returns, as
    // the callbacks read them in place.
    Response perform(const Request& request, const std::stop_token& stop) {
        check_url(request.url);
        if (stop.stop_requested()) {
            throw Interrupted{};
        }
        CURL* h = handle();
        // Clears the previous request's options; live connections stay cached.
        curl_easy_reset(h);

        Transfer t;
        t.request = &request;
        t.stop = &stop;
        t.last_move = Clock::now();
        char error_text[CURL_ERROR_SIZE] = {0};
        // libcurl keeps only the pointer to this list, so it must live until curl_easy_perform has
        // returned.
        const Slist headers = header_list(request);

        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        // Keeps libcurl from using signals for its timeouts, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Repeats the limit for redirects, so a server cannot lead the transfer to another scheme
        // such as file.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        set_method_and_body(h, request, t);
        set_checks_and_callbacks(h, request, t);

        const CURLcode rc = curl_easy_perform(h);
        // The handle must not keep pointers into this frame.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        // Comes before the test of `rc`, which would only say that a callback aborted and hide the
        // original exception.
        if (t.failure) {
            std::rethrow_exception(t.failure);
        }
        if (rc != CURLE_OK) {
            fail(rc, error_text, t);
        }
        // Reached for error statuses too: a 404 or 500 is a completed transfer, so the caller has
        // to look at the status.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
        return std::move(t.response);
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Response Client::perform(const Request& request, const std::stop_token& stop) {
    // A moved-from Client has no Impl; making one here lets it be used again, with a new handle
    // and no cached connections.
    if (!impl_) {
        impl_ = std::make_unique<Impl>();
    }
    return impl_->perform(request, stop);
}

}  // namespace orvane::http
