#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "orvane/unique_handle.h"

namespace orvane::pt_api::detail {

struct FdTraits {
    using value_type = int;
    static int invalid() noexcept { return -1; }
    static int close(int fd) noexcept { return ::close(fd); }
};

// Owns one file descriptor; closes it when it goes. Move-only.
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace orvane::pt_api::detail
