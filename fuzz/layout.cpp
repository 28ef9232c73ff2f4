// Layouts: text -> the checked description of the dialog, or a layout error;
// then, as the runner does without a window, each field's default through
// its converter (a value or a ConversionError). The resource directory is the
// shipped one, so logo rows find their image.

#include <cstdint>
#include <string>
#include <variant>

#include "orvane/layout_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ui = orvane::ui;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ui::LayoutDescription description;
    try {
        description = ui::parse_layout(text, ORVANE_FUZZ_RESOURCE_DIR);
    } catch (const ui::OrvaneUIException&) {
        return 0;
    }
    description.config_obj.to_text();
    for (const auto& row : description.rows) {
        if (const auto* field = std::get_if<ui::FieldRow>(&row.content)) {
            try {
                field->converter(field->default_text);
            } catch (const ui::ConversionError&) {
            }
        }
    }
    return 0;
}
