/*
 * Spells a secret in the ways it could surface in output, so that a test can log them and then
 * search captured text for those that got through. secret_forms builds the list that both
 * log_in_every_form and forms_in walk, so a form added there is logged and searched for alike.
 * FdCapture supplies such text by pointing a descriptor at a temporary file.
 */
#include "secret_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "orvane/utils.h"

namespace orvane::test {
namespace {

std::string percent_encoded(const std::string& text, bool lower, bool plus, bool keep_slash) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The range check keeps the bytes of a UTF-8 letter out whatever the locale's isalnum
        // says: 0xC3 becomes %C3, from its high half 12 and low half 3.
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += ch;
        } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~' || (keep_slash && ch == '/')) {
            out += ch;
        } else if (plus && ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// The text between the quotes of a JSON string.
std::string json_inside(const std::string& secret, bool ascii) {
    // dump puts quotes around the string, which the next line cuts off; it throws when the secret
    // is not valid UTF-8.
    const std::string quoted = nlohmann::json(secret).dump(-1, ' ', ascii);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::vector<std::string> secret_forms(const std::string& secret) {
    std::vector<std::string> forms{secret};
    for (const bool lower : {false, true}) {
        for (const bool plus : {false, true}) {
            for (const bool slash : {false, true}) {
                forms.push_back(percent_encoded(secret, lower, plus, slash));
            }
        }
    }
    forms.push_back(json_inside(secret, false));
    forms.push_back(json_inside(secret, true));
    std::string slash_escaped;
    for (const char ch : json_inside(secret, true)) {
        slash_escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
    }
    forms.push_back(slash_escaped);
    // In the base64 of "me@example.org:" + secret the secret starts at byte 15,
    // character 20; the characters that its bytes alone decide follow.
    const std::string basic = utils::b64_encode("me@example.org:" + secret);
    // Four secret bytes are 32 bits, so 32 / 6 = 5 characters are kept; a sixth would mix the last
    // two bits with padding.
    forms.push_back(basic.substr(20, secret.size() * 8 / 6));
    // Sorted first because unique drops only equal neighbours; a secret like "abc" looks the same
    // percent-encoded and in JSON.
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

int log_in_every_form(spdlog::logger& logger, const std::string& secret) {
    int lines = 0;
    const auto forms = secret_forms(secret);
    for (const auto level : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                             spdlog::level::err, spdlog::level::critical}) {
        for (const auto& form : forms) {
            logger.log(level, "form [" + form + "] in GET /ws?token=" + form + " and {\"token\": \"" + form + "\"}");
            // Counts only what the logger's level lets through: at warn, three of the six levels
            // add to the result.
            lines += logger.should_log(level) ? 1 : 0;
        }
        // As a job would put it in the header of a request.
        logger.log(level, "Authorization: Basic " + utils::b64_encode("me@example.org:" + secret));
        lines += logger.should_log(level) ? 1 : 0;
    }
    return lines;
}

std::vector<std::string> forms_in(const std::string& text, const std::string& secret) {
    std::vector<std::string> found;
    for (const auto& form : secret_forms(secret)) {
        if (text.find(form) != std::string::npos) {
            found.push_back(form);
        }
    }
    return found;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/orvane-fd-capture-XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) {
        throw std::runtime_error("cannot make a capture file");
    }
    path_ = path;
    // Text still buffered must reach the old target before the descriptor is switched.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    ::dup2(file, fd);
    ::close(file);
}

FdCapture::~FdCapture() {
    stop();
    std::remove(path_.c_str());
}

void FdCapture::stop() {
    if (saved_ >= 0) {
        // Flushed before the switch back, so that buffered text lands in the file; saved_ = -1
        // then makes a second call do nothing.
        std::fflush(fd_ == 1 ? stdout : stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
}

std::string FdCapture::text() const {
    std::fflush(fd_ == 1 ? stdout : stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orvane::test
