#pragma once

#include <string>

#include <yaml-cpp/exceptions.h>

#include "orvane/layout.h"

// The layout reader's event side: builds LayoutValues from yaml-cpp's parser
// events, typing scalars by the YAML 1.1 rules and resolving tags, anchors,
// aliases and merge keys.
namespace orvane::ui::detail {

// A quoted scalar without its closing quote.
class UnclosedQuote : public YAML::ParserException {
public:
    using YAML::ParserException::ParserException;
};

// The one document of `text` (UTF-8, LF line breaks, characters checked);
// null for an empty stream. Throws YAML::Exception, UnclosedQuote among
// them, whose mark is the fault's position, also for a second document.
LayoutValue parse_document(const std::string& text);

}  // namespace orvane::ui::detail
