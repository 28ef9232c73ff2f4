#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Hides secrets in texts: each value as typed, its percent-encoded forms, its
// forms inside a JSON string and its base64 forms (also where it sits inside a
// longer base64 text), each replaced by "***".
class Masker {
public:
    Masker() = default;
    explicit Masker(std::string_view secret);

    // Hides `secret` too; the empty text hides nothing.
    void add(std::string_view secret);
    bool empty() const { return needles_.empty(); }

    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> needles_;  // longest first
};

}  // namespace orvane
