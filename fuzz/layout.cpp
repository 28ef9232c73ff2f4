// Layouts: text -> the checked description of the dialog, or a layout error.
// The resource directory is the shipped one, so logo rows find their image.

#include <cstdint>
#include <string>

#include "orvane/layout_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto spec = orvane::ui::parse_layout_spec(text, ORVANE_FUZZ_RESOURCE_DIR);
        // What the dialog shows of the top level.
        spec.config_obj.to_text();
    } catch (const orvane::ui::OrvaneUIException&) {
    }
    return 0;
}
