#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "orvane/converters.h"
#include "orvane/layout.h"
#include "orvane/layout_lookup.h"

// A layout file read and checked into a typed description of the dialog it
// describes: the one reader of layouts, for the dialog and the runner alike.
namespace orvane::ui {

// `logo`
struct ImageRow {
    std::filesystem::path path;  // absolute, normalised, an existing regular file
    double ratio = DEFAULT_IMAGE_RATIO;
};

// The rows that collect a text: `input-field`, `file-input`,
// `multiple-file-input` and `folder-input`.
enum class FieldKind { input_field, file_input, multiple_file_input, folder_input };

struct FieldRow {
    FieldKind kind = FieldKind::input_field;
    std::string label;
    std::string default_text;  // the default's text form; empty when it is empty
    std::string file_filter;   // file rows only
    bool hidden = false;       // input fields: typed text is masked (secrets)
    std::string parameter_name;
    Converter converter;
};

// `check-box`
struct CheckBoxRow {
    std::string label;
    std::string parameter_name;
};

// `text`
struct TextRow {
    std::string text;
};

// `log`: how many lines of text the pane asks for at first open.
struct LogRow {
    static constexpr int DEFAULT_LINES = 12;
    static constexpr int MIN_LINES = 4;
    static constexpr int MAX_LINES = 1000;

    // `log-lines`: a whole number from MIN_LINES to MAX_LINES; DEFAULT_LINES
    // when absent or empty.
    int lines = DEFAULT_LINES;
};

// `start-quit-buttons`: no keys besides its type.
struct StartQuitButtonsRow {};

struct Row {
    std::string type;  // the row's `type`, one of the names of row_types()
    std::variant<ImageRow, FieldRow, CheckBoxRow, TextRow, LogRow, StartQuitButtonsRow> content;
};

struct LayoutDescription {
    LayoutValue config_obj;  // the parsed top level, a mapping
    std::string title;
    std::string icon;  // the `icon` key's text form; empty for the default icon
    std::string function_string;  // `fn-path`
    // `remember`: the dialog keeps the values entered into the input rows
    // from one Start to the next run. False when absent or null.
    bool remember = false;
    std::vector<Row> rows;  // in file order
};

// The row types a layout can name, matched exactly: logo, input-field,
// file-input, multiple-file-input, folder-input, check-box, text, log,
// start-quit-buttons.
const std::vector<std::string>& row_types();

// Reads the layout file and checks it: the file itself, the top level
// (title, icon, fn-path, layout) and every row's keys, in that order, the
// first fault ending the reading. `resource_dir` holds the default image.
// The optional top-level `remember` takes true or false (null counts as
// absent); any other value is a fault, checked after fn-path.
// Throws OrvaneUIException with the fault's message: "No config YAML file
// found at {absolute path}", "Error with parsing YAML file: {the reader's
// message}", a file that cannot be read or decoded, a top level that is not a
// mapping, and the messages of the lookup rule and of each row type's keys.
LayoutDescription read_layout(const std::filesystem::path& layout_file,
                            const std::filesystem::path& resource_dir);

// The same for layout text in UTF-8 that is not in a file: every check after
// the file's own.
LayoutDescription parse_layout(const std::string& text, const std::filesystem::path& resource_dir);

}  // namespace orvane::ui
