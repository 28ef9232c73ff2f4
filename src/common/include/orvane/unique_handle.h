#pragma once

#include <utility>

namespace orvane {

// Owns one C handle that is a plain value with an invalid sentinel (a file
// descriptor, an iconv descriptor) and closes it when it goes. Move-only; a
// moved-from holder holds the sentinel. `Traits` gives
//   using value_type = ...;
//   static value_type invalid() noexcept;
//   static int close(value_type handle) noexcept;  // 0, or -1 with errno set
template <typename Traits>
class UniqueHandle {
public:
    using value_type = typename Traits::value_type;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(value_type handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { (void)close(); }

    value_type get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != Traits::invalid(); }
    // Closes now and reports the close's result (0 when nothing was held).
    int close() noexcept { return valid() ? Traits::close(release()) : 0; }
    // Gives up ownership without closing.
    value_type release() noexcept { return std::exchange(handle_, Traits::invalid()); }

private:
    value_type handle_ = Traits::invalid();
};

}  // namespace orvane
