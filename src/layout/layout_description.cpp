/*
 * Reads the window's layout from a parsed YAML mapping into a LayoutDescription and rejects what
 * does not fit with OrvaneUIException. read_layout takes a file and parse_layout a text; both end
 * in description_of, which reads the top-level keys and hands the entries of the layout list to
 * read_row in order. read_row checks the row's type and picks the reader for its content. The
 * first fault ends the reading, so a description is returned complete or not at all.
 */
#include "orvane/layout_description.h"
#include "orvane/utf8_path.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace orvane::ui {
namespace {

namespace fs = std::filesystem;

// The text of the message for a missing parameter name differs per kind.
const char* parameter_name_message(FieldKind kind) {
    // No default case, so a compiler can warn when a new FieldKind lacks a message; the return
    // after the switch serves values outside the enumerators.
    switch (kind) {
    case FieldKind::input_field:
        return "No parameter name given for input val";
    case FieldKind::file_input:
        return "No parameter name given for file name";
    case FieldKind::multiple_file_input:
        return "No parameter name given for file names";
    case FieldKind::folder_input:
        return "No parameter name given for folder";
    }
    return "";
}

FieldRow read_field_row(const LayoutValue& row, FieldKind kind) {
    FieldRow field;
    field.kind = kind;
    field.label = required_text(row, "label", "No label for text field present in config file");
    if (kind == FieldKind::input_field) {
        // An optional lookup skips the type check, so a parameter-type that is not text gets as
        // far as input_type_converter, which decides what to make of it.
        field.converter = input_type_converter(
            safely_get_from_config(row, "parameter-type", LayoutValue::Type::text, {}, true));
        field.hidden = !safely_get_from_config(row, "hidden", LayoutValue::Type::boolean, {}, true).is_empty();
    } else {
        // Several file names share one input value, which is converted as a JSON list; a single
        // file or folder stays plain text.
        field.converter = kind == FieldKind::multiple_file_input ? convert_json_list : convert_text;
    }
    field.default_text = optional_text(row, "default");
    if (kind == FieldKind::file_input || kind == FieldKind::multiple_file_input) {
        field.file_filter = optional_text(row, "file-filter");
    }
    field.parameter_name = required_text(row, "parameter-name", parameter_name_message(kind));
    return field;
}

CheckBoxRow read_check_box_row(const LayoutValue& row) {
    CheckBoxRow box;
    box.label = required_text(row, "label", "No text for check box present in config file");
    box.parameter_name = required_text(row, "parameter-name", "No parameter name given for check box");
    return box;
}

TextRow read_text_row(const LayoutValue& row) {
    return {required_text(row, "text", "No text for text box present in config file")};
}

// A number as a ratio: an int of any size as the nearest double.
std::optional<double> ratio_of(const LayoutValue& ratio) {
    switch (ratio.type()) {
    case LayoutValue::Type::integer:
        // strtod gives infinity for an int beyond a double's range, such as 1 followed by 400
        // zeros, which read_image_row then rejects as not finite.
        return std::strtod(ratio.integer_text().c_str(), nullptr);
    case LayoutValue::Type::floating:
        return ratio.as_double();
    default:
        return std::nullopt;
    }
}

ImageRow read_image_row(const LayoutValue& row, const fs::path& default_image) {
    ImageRow image;
    const std::string given = optional_text(row, "image-path");
    // A relative image-path is resolved against the process's working directory, not the layout
    // file's folder.
    image.path = absolute_normal(given.empty() ? default_image : fs::path(given));
    std::error_code ec;
    // The error_code form returns false for a path that is missing or cannot be examined instead
    // of throwing, so both end in the message below.
    if (!fs::is_regular_file(image.path, ec)) {
        throw OrvaneUIException("No image file found at " + image.path.string());
    }
    const LayoutValue ratio = safely_get_from_config(row, "ratio", LayoutValue::Type::floating, {}, true);
    // The lookup above is optional and so untyped; ratio_of checks the type and takes ints too, so
    // ratio: 2 works as 2.0. With no number, an empty value leaves ImageRow's own ratio in place.
    if (const auto number = ratio_of(ratio)) {
        image.ratio = *number;
    } else if (!ratio.is_empty()) {
        throw OrvaneUIException(std::string("Type of input value (") +
                                LayoutValue::type_name(LayoutValue::Type::floating) + ") does not match " +
                                ratio.to_text());
    }
    if (!std::isfinite(image.ratio)) {
        throw OrvaneUIException("Image ratio " + ratio.to_text() + " is not a finite number");
    }
    // A ratio of 0 is replaced by the default; -0.0 compares equal to 0.0 and is replaced too.
    if (image.ratio == 0.0) {
        image.ratio = DEFAULT_IMAGE_RATIO;
    }
    return image;
}

// Too few lines hide the job's work; more than a screen holds is a typing error.
LogRow read_log_row(const LayoutValue& row) {
    LogRow log;
    const LayoutValue lines = safely_get_from_config(row, "log-lines", LayoutValue::Type::integer, {}, true);
    if (lines.is_empty()) {
        return log;
    }
    // The order counts: as_int is called once the value is known to be an int that fits 64 bits,
    // so a larger int is reported by this message.
    if (lines.type() != LayoutValue::Type::integer || !lines.fits_int64() ||
        lines.as_int() < LogRow::MIN_LINES || lines.as_int() > LogRow::MAX_LINES) {
        throw OrvaneUIException("The log row's log-lines takes a whole number from " +
                                std::to_string(LogRow::MIN_LINES) + " to " +
                                std::to_string(LogRow::MAX_LINES) + ", not " + lines.to_text() + " (" +
                                lines.type_name() + ")");
    }
    log.lines = static_cast<int>(lines.as_int());
    return log;
}

Row read_row(const LayoutValue& row, const fs::path& resource_dir) {
    std::string type = required_text(row, "type", "Cannot find necessary 'type' key in row information");
    const auto& types = row_types();
    if (std::find(types.begin(), types.end(), type) == types.end()) {
        throw OrvaneUIException("Invalid row type specified: " + type);
    }
    // LogRow{} is a placeholder until a branch below sets the content. A name added to row_types()
    // without a branch here would keep it and come out as a log row.
    Row out{type, LogRow{}};
    if (type == "logo") {
        out.content = read_image_row(row, default_image_in(resource_dir));
    } else if (type == "input-field") {
        out.content = read_field_row(row, FieldKind::input_field);
    } else if (type == "file-input") {
        out.content = read_field_row(row, FieldKind::file_input);
    } else if (type == "multiple-file-input") {
        out.content = read_field_row(row, FieldKind::multiple_file_input);
    } else if (type == "folder-input") {
        out.content = read_field_row(row, FieldKind::folder_input);
    } else if (type == "check-box") {
        out.content = read_check_box_row(row);
    } else if (type == "text") {
        out.content = read_text_row(row);
    } else if (type == "log") {
        out.content = read_log_row(row);
    } else if (type == "start-quit-buttons") {
        out.content = StartQuitButtonsRow{};
    }
    return out;
}

// A key that switches on remembering values, and with them keyring entries,
// must not be guessed from a word that is not true or false.
bool read_remember(const LayoutValue& top_level) {
    const LayoutValue remember =
        safely_get_from_config(top_level, "remember", LayoutValue::Type::boolean, {}, true);
    // A missing key and one written without a value both arrive as null and leave remembering off.
    // The empty text "" is not null and is refused.
    if (remember.is_null()) {
        return false;
    }
    if (remember.type() != LayoutValue::Type::boolean) {
        throw OrvaneUIException(std::string("The layout key remember takes true or false, not ") +
                                remember.to_text() + " (" + remember.type_name() + ")");
    }
    return remember.as_bool();
}

// Everything after the YAML reader: `source` names the file in a message.
LayoutDescription description_of(const LayoutValue& parsed, const std::string& source, const fs::path& resource_dir) {
    if (parsed.type() != LayoutValue::Type::mapping) {
        // source brings its own trailing space when it names a file, since the message has none
        // before "is". From parse_layout it is empty and the text still reads correctly.
        throw OrvaneUIException("Top level of config YAML file " + source + "is not a key-value mapping");
    }
    LayoutDescription description;
    description.config_obj = parsed;
    description.title = required_text(parsed, "title", "No window title provided in config file");
    description.icon = optional_text(parsed, "icon");
    description.function_string = required_text(parsed, "fn-path", "No function path in YAML file to import program");
    description.remember = read_remember(parsed);
    const LayoutValue layout =
        safely_get_from_config(parsed, "layout", LayoutValue::Type::list, "No layout provided in config file");
    // The lookup above is a required one, so null or a non-list has already thrown; an empty list
    // gives a description with no rows.
    for (const auto& row : layout.as_list()) {
        if (row.type() != LayoutValue::Type::mapping) {
            throw OrvaneUIException("Item in layout is not a key-value pair");
        }
        description.rows.push_back(read_row(row, resource_dir));
    }
    return description;
}

}  // namespace

const std::vector<std::string>& row_types() {
    // Built on the first call and kept to the program's end, so the returned reference stays
    // valid.
    static const std::vector<std::string> TYPES = {
        "logo", "input-field", "file-input", "multiple-file-input", "folder-input",
        "check-box", "text", "log", "start-quit-buttons",
    };
    return TYPES;
}

LayoutDescription read_layout(const fs::path& layout_file, const fs::path& resource_dir) {
    const fs::path file = absolute_normal(layout_file);
    std::error_code ec;
    // Checked first so that a missing file or a folder gets its own message rather than a reader's
    // error.
    if (!fs::is_regular_file(file, ec)) {
        throw OrvaneUIException("No config YAML file found at " + file.string());
    }
    LayoutValue parsed;
    try {
        parsed = read_layout_file(utils::utf8_of(file));
    } catch (const YamlSyntaxError& e) {
        // Syntax errors get a prefix; the text of a LayoutReadError is passed on unchanged.
        throw OrvaneUIException(std::string("Error with parsing YAML file: ") + e.what());
    } catch (const LayoutReadError& e) {
        throw OrvaneUIException(e.what());
    }
    return description_of(parsed, file.string() + " ", resource_dir);
}

LayoutDescription parse_layout(const std::string& text, const fs::path& resource_dir) {
    LayoutValue parsed;
    try {
        parsed = parse_layout_text(text);
    } catch (const YamlSyntaxError& e) {
        throw OrvaneUIException(std::string("Error with parsing YAML file: ") + e.what());
    }
    return description_of(parsed, "", resource_dir);
}

}  // namespace orvane::ui
