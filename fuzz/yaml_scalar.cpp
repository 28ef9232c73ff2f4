// YAML scalars: the first byte picks the tag (plain, quoted, or one of the
// explicit tags), the rest is the scalar's text -> its typed value or a
// ScalarError.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/yaml11.h"

namespace {

// "?" plain, "!" quoted or block; the others as the reader passes them.
constexpr std::string_view TAGS[] = {
    "?",
    "!",
    "tag:yaml.org,2002:int",
    "tag:yaml.org,2002:str",
    "tag:yaml.org,2002:float",
    "tag:yaml.org,2002:bool",
    "tag:yaml.org,2002:null",
    "tag:yaml.org,2002:timestamp",
    "tag:yaml.org,2002:binary",
    "!local",
};

void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "yaml_scalar: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace yaml11 = orvane::ui::yaml11;
    using orvane::ui::LayoutValue;
    if (size == 0) {
        return 0;
    }
    const std::string_view tag = TAGS[data[0] % std::size(TAGS)];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const LayoutValue value = yaml11::type_scalar(tag, text);
        const std::string shown = value.to_text();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            require(value.type() == LayoutValue::Type::text && value.as_text() == text,
                    "a quoted or !!str scalar that is not its own text");
        }
        if (value.type() == LayoutValue::Type::integer) {
            require(value.integer_text() == shown, "an int whose text form is not its digits");
            require(LayoutValue::integer_from_decimal(value.integer_text()) == value,
                    "an int that does not read back from its digits");
        }
    } catch (const yaml11::ScalarError&) {
    }
    return 0;
}
