/*
 * Finds the program's own folder and the places of its resource files, and gives the layout reader
 * its access to config values. safely_get_from_config is the base of the lookups: required_text
 * and optional_text go through it, one failing on a missing key, the other falling back.
 * absolute_normal brings paths to one spelling, bundle_dir's included.
 */
#include "orvane/layout_lookup.h"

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
    // The call returns the number of characters written, 0 on failure, so the buffer shrinks to
    // the path or to an empty one.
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
    // Worked out on the first call and kept, so later changes of the working directory do not
    // affect it.
    static const std::filesystem::path dir = absolute_normal(own_executable()).parent_path();
    return dir;
}

std::filesystem::path layout_file_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "ui-layout.yaml";
}

std::filesystem::path jobs_dir_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "jobs";
}

std::filesystem::path default_icon_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "img" / "icon.png";
}

std::filesystem::path default_image_in(const std::filesystem::path& resource_dir) {
    return resource_dir / "img" / "logo.png";
}

LayoutValue safely_get_from_config(const LayoutValue& config, const std::string& key,
                                   LayoutValue::Type val_type, const std::string& err_msg,
                                   bool optional) {
    const LayoutValue* found = config.get(key);
    LayoutValue value = found ? *found : LayoutValue::null();
    // Optional lookups end here: null stands for a missing key, and val_type and err_msg go
    // unused, so callers check the type themselves.
    if (optional) {
        return value;
    }
    // A key written without a value is null and counts as missing.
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
    // A value that is not text is accepted and rendered, so default: 5 need not be quoted.
    return value.type() == LayoutValue::Type::text ? value.as_text() : value.to_text();
}

std::filesystem::path absolute_normal(const std::filesystem::path& path) {
    // Works on the spelling, so .. is removed without following symbolic links: /a/b/../c/ becomes
    // /a/c/ here and /a/c below.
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
    // Reached by a name the table lacks and by a value that is not text, such as parameter-type:
    // 5.
    const std::string shown = parameter_type.type() == LayoutValue::Type::text
                                  ? parameter_type.as_text()
                                  : parameter_type.to_text();
    throw OrvaneUIException("Provided type for input " + shown + " is not a valid type");
}

}  // namespace orvane::ui
