#pragma once

#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace orvane::test {

// A token with characters that each form writes differently: a slash, '+',
// '=', '&', a space, a quote, a backslash and a non-ASCII letter.
inline const std::string SECRET_TOKEN = "s3cr/t+k=n&x \"q\"\\\xc3\xa9-7c41";

// The forms in which a secret can show in a line: as typed, percent-encoded
// (upper- and lower-case digits, '+' or %20 for the space, the slash kept or
// not), inside a JSON string (non-ASCII as it is or as \u escapes), and in
// the base64 of Basic authentication.
std::vector<std::string> secret_forms(const std::string& secret);

// What a job does that leaks carelessly: logs `secret` in each of its forms at
// every level, through `logger`. Returns the number of lines logged.
int log_in_every_form(spdlog::logger& logger, const std::string& secret);

// The forms of `secret` that `text` holds; empty when it holds none.
std::vector<std::string> forms_in(const std::string& text, const std::string& secret);

// Sends what the process writes to the file descriptor `fd` (1 or 2) to a
// file while it lives; text() returns it so far.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Puts the descriptor back; later writes are not captured.
    void stop();
    std::string text() const;

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

}  // namespace orvane::test
