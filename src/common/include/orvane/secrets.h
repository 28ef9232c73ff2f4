#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

// The secrets of this process (the values of hidden inputs, of --set-file and
// the access token) and the one place where they are masked: every sink that
// shows or keeps lines (the log pane, standard output and error, the log
// file, the feed's trace) is wrapped in a MaskingSink.
namespace orvane::secrets {

// Adds `secret` to the process's list: from now on every line that reaches a
// wrapped sink has it masked in each of its forms (see Masker). The list only
// grows; the empty text adds nothing. Safe from any thread. Call it before
// the job that gets the value starts.
void add(std::string_view secret);

// `text` with every secret of the list masked.
std::string mask(std::string_view text);

// Hands each record to `inner` with the secrets of the list masked in its
// message. Levels, formats and flushes go to `inner`.
class MaskingSink final : public spdlog::sinks::sink {
public:
    explicit MaskingSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

    const spdlog::sink_ptr& inner() const { return inner_; }

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    const spdlog::sink_ptr inner_;
};

// `sink` wrapped in a MaskingSink; a MaskingSink is returned as it is.
spdlog::sink_ptr masked(spdlog::sink_ptr sink);

}  // namespace orvane::secrets
