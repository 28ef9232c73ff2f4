#pragma once

#include <filesystem>
#include <string>

#include "orvane/converters.h"
#include "orvane/errors.h"
#include "orvane/layout.h"

// How a layout's keys are read and checked.
namespace orvane::ui {

// A problem in the layout file or in building the dialog.
ORVANE_DECLARE_ERROR(OrvaneUIException, Error, "orvane_ui_framework");

inline constexpr double DEFAULT_IMAGE_RATIO = 0.5;

// The directory that holds the program's own files (from /proc/self/exe, not
// the working directory).
std::filesystem::path bundle_dir();

// Where a resource directory keeps the layout file and the default images.
std::filesystem::path layout_file_in(const std::filesystem::path& resource_dir);
// The folder of the job modules that a layout's fn-path can name.
std::filesystem::path jobs_dir_in(const std::filesystem::path& resource_dir);
std::filesystem::path default_icon_in(const std::filesystem::path& resource_dir);
std::filesystem::path default_image_in(const std::filesystem::path& resource_dir);

// The value under `key` of a mapping, or null when absent. Unless `optional`,
// throws OrvaneUIException with `err_msg` for a null value and with
// "Type of input value ({type}) does not match {value}" for a value whose type
// is not exactly `val_type`.
LayoutValue safely_get_from_config(const LayoutValue& config, const std::string& key,
                                   LayoutValue::Type val_type, const std::string& err_msg,
                                   bool optional = false);

// A required text key: safely_get_from_config with type text, as a string.
std::string required_text(const LayoutValue& config, const std::string& key,
                          const std::string& err_msg);

// The text of an optional key: `fallback` when empty, the text itself for a
// text, otherwise the value's text form (a whole number in decimal).
std::string optional_text(const LayoutValue& config, const std::string& key,
                          const std::string& fallback = {});

// Absolute and normalised ("." and ".." steps and doubled separators resolved
// lexically, no trailing separator); relative paths against the working
// directory.
std::filesystem::path absolute_normal(const std::filesystem::path& path);

// The converter that an input field's parameter-type names; "str" when empty.
// Throws "Provided type for input {parameter-type} is not a valid type".
Converter input_type_converter(const LayoutValue& parameter_type);

}  // namespace orvane::ui
