#pragma once

#include <string>

#include "body_sink.h"

namespace orvane::pt_api::detail {

// Appends the body to a text in memory, encoding attachments straight into it.
class StringSink final : public BodySink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void reserve(std::uint64_t size) override;
    void write(std::string_view bytes) override;
    void write_b64(std::string_view bytes) override;
    std::uint64_t size() const override;

private:
    std::string& out_;
};

}  // namespace orvane::pt_api::detail
