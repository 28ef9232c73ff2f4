/*
 * Turns rows of a parsed layout into plain structs and works out the paths of the files that
 * belong to a dialog. The row readers fetch their values through required_text and optional_text,
 * which both go through safely_get_from_config, so a required key that is missing, null or of the
 * wrong type ends in an OrvaneUIException. Image paths and the executable's own path also pass
 * through absolute_normal, which gives them one spelling. The directory found by bundle_dir is
 * worked out once and kept.
 */
#include "orvane/layout_lookup.h"

#include <cmath>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane::ui {
namespace {

std::filesystem::path own_executable() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The call returns the number of characters written, without the terminating null. Cutting the
    // buffer to it keeps the padding nulls out of the path.
    buffer.resize(size);
    return std::filesystem::path(buffer);
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
#endif
}

}  // namespace

std::filesystem::path bundle_dir() {
    // Worked out on the first call only, so a later change of the working directory does not alter
    // the result.
    static const std::filesystem::path dir = absolute_normal(own_executable()).parent_path();
    return dir;
}

std::filesystem::path layout_file_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "ui-layout.yaml";
}

std::filesystem::path default_icon_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "img" / "icon.png";
}

std::filesystem::path default_image_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "img" / "logo.png";
}

// Returns a copy of the value under key; a missing key counts as null. With optional set, the
// value goes back before either check, so it may be null or of a type other than val_type, and the
// caller has to handle both.
LayoutValue safely_get_from_config(const LayoutValue& config, const std::string& key,
                                   LayoutValue::Type val_type, const std::string& err_msg,
                                   bool optional) {
    const LayoutValue* found = config.get(key);
    LayoutValue value = found ? *found : LayoutValue::null();
    if (optional) {
        return value;
    }
    if (value.is_null()) {
        throw OrvaneUIException(err_msg);
    }
    if (value.type() != val_type) {
        throw OrvaneUIException(std::string("Type of input value (") +
                                LayoutValue::type_name(val_type) + ") does not match " +
                                value.to_text());
    }
    return value;
}

std::string required_text(const LayoutValue& config, const std::string& key,
                          const std::string& err_msg) {
    return safely_get_from_config(config, key, LayoutValue::Type::text, err_msg).as_text();
}

std::string optional_text(const LayoutValue& config, const std::string& key,
                          const std::string& fallback) {
    const LayoutValue value = safely_get_from_config(config, key, LayoutValue::Type::text, {}, true);
    if (value.is_empty()) {
        return fallback;
    }
    // A value of another type is rendered as text instead of being rejected, unlike in
    // required_text.
    return value.type() == LayoutValue::Type::text ? value.as_text() : value.to_text();
}

// Makes the path absolute against the working directory and folds "." and ".." by text alone, so
// the file need not exist and symbolic links are not followed. With /w as working directory,
// "a/../b/" becomes "/w/b/" and then "/w/b". A bare root has no filename either, but is left as it
// is.
std::filesystem::path absolute_normal(const std::filesystem::path& path) {
    auto normal = std::filesystem::absolute(path).lexically_normal();
    // "a/b/" normalises to "a/b/"; the separator would make "a/b" and "a/b/" differ.
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

Converter input_type_converter(const LayoutValue& parameter_type) {
    if (parameter_type.is_empty()) {
        return possible_input_types().at("str");
    }
    if (parameter_type.type() == LayoutValue::Type::text) {
        const auto& table = possible_input_types();
        if (auto it = table.find(parameter_type.as_text()); it != table.end()) {
            return it->second;
        }
    }
    // Reached by text that is not in the table, matched exactly, and by values that are not text
    // at all.
    const std::string shown = parameter_type.type() == LayoutValue::Type::text
                                  ? parameter_type.as_text()
                                  : parameter_type.to_text();
    throw OrvaneUIException("Provided type for input " + shown + " is not a valid type");
}

FieldRow read_field_row(const LayoutValue& row, FieldKind kind) {
    FieldRow field;
    field.label = required_text(row, "label", "No label for text field present in config file");
    field.default_text = optional_text(row, "default");
    // Each case sets this, because required_text builds a std::string from it below; a new kind
    // needs a case that does the same.
    const char* name_message = nullptr;
    switch (kind) {
    case FieldKind::input_field:
        field.converter = input_type_converter(
            safely_get_from_config(row, "parameter-type", LayoutValue::Type::text, {}, true));
        field.hidden = !safely_get_from_config(row, "hidden", LayoutValue::Type::boolean, {}, true)
                            .is_empty();
        name_message = "No parameter name given for input val";
        break;
    case FieldKind::file_input:
        field.file_filter = optional_text(row, "file-filter");
        field.converter = convert_text;
        name_message = "No parameter name given for file name";
        break;
    case FieldKind::multiple_file_input:
        field.file_filter = optional_text(row, "file-filter");
        field.converter = convert_json_list;
        name_message = "No parameter name given for file names";
        break;
    case FieldKind::folder_input:
        field.converter = convert_text;
        name_message = "No parameter name given for folder";
        break;
    }
    field.parameter_name = required_text(row, "parameter-name", name_message);
    return field;
}

CheckBoxRow read_check_box_row(const LayoutValue& row) {
    CheckBoxRow box;
    box.label = required_text(row, "label", "No text for check box present in config file");
    box.parameter_name = required_text(row, "parameter-name", "No parameter name given for check box");
    return box;
}

std::string read_text_row(const LayoutValue& row) {
    return required_text(row, "text", "No text for text box present in config file");
}

ImageRow read_image_row(const LayoutValue& row, const std::filesystem::path& default_image) {
    ImageRow image;
    const std::string given = optional_text(row, "image-path");
    // A relative image-path is resolved against the working directory, not against the resource
    // directory.
    image.path = absolute_normal(given.empty() ? default_image : std::filesystem::path(given));
    std::error_code ec;
    // With the error code passed in, a failed file query returns false, so it too ends in the
    // exception below and not in a filesystem_error.
    if (!std::filesystem::is_regular_file(image.path, ec)) {
        throw OrvaneUIException("No image file found at " + image.path.string());
    }
    // Read as optional because an integer is accepted too: 2 becomes 2.0. Since that skips the
    // type check, the switch has to reject other non-empty types itself.
    const LayoutValue ratio =
        safely_get_from_config(row, "ratio", LayoutValue::Type::floating, {}, true);
    switch (ratio.type()) {
    case LayoutValue::Type::integer:
        image.ratio = static_cast<double>(ratio.as_int());
        break;
    case LayoutValue::Type::floating:
        image.ratio = ratio.as_double();
        break;
    default:
        if (!ratio.is_empty()) {
            throw OrvaneUIException(std::string("Type of input value (") +
                                    LayoutValue::type_name(LayoutValue::Type::floating) +
                                    ") does not match " + ratio.to_text());
        }
        break;
    }
    if (!std::isfinite(image.ratio)) {
        throw OrvaneUIException("Image ratio " + ratio.to_text() + " is not a finite number");
    }
    // An explicit ratio of 0, integer or floating, selects the default as well.
    if (image.ratio == 0.0) {
        image.ratio = DEFAULT_IMAGE_RATIO;
    }
    return image;
}

}  // namespace orvane::ui
