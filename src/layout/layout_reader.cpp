#include "orvane/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <utf8.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

#include "layout_builder.h"
#include "orvane/text_decoding.h"
#include "orvane/utf8_path.h"

namespace orvane::ui {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

using text::describe;
using text::position_of_offset;

// yaml-cpp counts columns in bytes; messages count characters.
text::TextPosition position_of_mark(std::string_view text, const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) {
        return position_of_offset(text, text.size());
    }
    std::size_t line_start = 0;
    for (int line = 0; line < mark.line; ++line) {
        const std::size_t newline = text.find('\n', line_start);
        if (newline == std::string_view::npos) {
            return position_of_offset(text, text.size());
        }
        line_start = newline + 1;
    }
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    return position_of_offset(text, std::min(line_start + static_cast<std::size_t>(mark.column), line_end));
}

// YAML's printable set: tab, line breaks, and everything from the space up
// except DEL, the C1 controls other than NEL, surrogates, U+FFFE and U+FFFF.
bool printable(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The offset of the first byte that is not valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    const std::size_t bad = utf8::find_invalid(text);
    return bad == std::string_view::npos ? std::nullopt : std::optional(bad);
}

// The first fault in text order: a byte that is not UTF-8 or a character
// YAML does not allow.
void check_characters(std::string_view text) {
    const auto bad = first_invalid_utf8(text);
    const auto valid_end = text.begin() + static_cast<std::ptrdiff_t>(bad.value_or(text.size()));
    for (auto it = text.begin(); it != valid_end;) {
        const auto start = it;
        const char32_t c = utf8::unchecked::next(it);
        if (!printable(c)) {
            throw YamlSyntaxError(fmt::format("{}: unacceptable character #x{:04x}: special characters are not allowed",
                                              describe(position_of_offset(text, static_cast<std::size_t>(start - text.begin()))),
                                              static_cast<std::uint32_t>(c)));
        }
    }
    if (bad) {
        throw YamlSyntaxError(fmt::format("{}: invalid UTF-8 byte #x{:02x}", describe(position_of_offset(text, *bad)),
                                          static_cast<unsigned char>(text[*bad])));
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::string read_bytes(const std::string& path) {
    const auto fail = [&](int error) {
        return LayoutReadError(fmt::format("Cannot read the layout file {}: {}", path, std::strerror(error)));
    };
#ifdef _WIN32
    FileHandle file(::_wfopen(utils::path_from_utf8(path).c_str(), L"rb"));
    if (!file) {
        // Windows refuses to open a folder as a file: say what it is.
        std::error_code ec;
        if (errno == EACCES && std::filesystem::is_directory(utils::path_from_utf8(path), ec)) {
            throw fail(EISDIR);
        }
        throw fail(errno);
    }
#else
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw fail(errno);
    }
#endif
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw fail(EISDIR);
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, got);
        if (got < sizeof buffer) {
            if (std::ferror(file.get())) {
                throw fail(errno != 0 ? errno : EIO);
            }
            break;
        }
    }
    return bytes;
}

// Line breaks as text mode reads them: CR LF and a lone CR become LF.
std::string with_unix_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

LayoutValue parse_layout_text(const std::string& input) {
    std::string_view view = input;
    if (view.starts_with(UTF8_BOM)) {
        view.remove_prefix(UTF8_BOM.size());
    }
    const std::string text = with_unix_line_breaks(view);
    check_characters(text);
    const auto syntax_error = [&](const YAML::Exception& e) {
        return YamlSyntaxError(describe(position_of_mark(text, e.mark)) + ": " + e.msg);
    };
    try {
        return detail::parse_document(text);
    } catch (const YAML::Exception& e) {
        if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR) {
            // Where the file does not end in a line break, yaml-cpp reports an
            // unclosed quoted scalar at the end; read it once more with one to
            // say where the scalar starts.
            try {
                detail::parse_document(text + "\n");
            } catch (const detail::UnclosedQuote& unclosed) {
                throw syntax_error(unclosed);
            } catch (const YAML::Exception&) {
            }
        }
        throw syntax_error(e);
    }
}

LayoutValue read_layout_file(const std::string& path) {
    const std::string bytes = read_bytes(path);
    // A file that starts with the UTF-8 byte order mark says it is UTF-8,
    // whatever the system's encoding (Windows' ANSI code page would garble it).
    const std::string encoding =
        std::string_view(bytes).starts_with(UTF8_BOM) ? std::string("UTF-8") : text::system_text_encoding();
    std::string decoded;
    try {
        decoded = text::decode_text(bytes, encoding);
    } catch (const text::DecodingError& e) {
        throw LayoutReadError(fmt::format("Cannot decode the layout file {} as {}: {}", path, encoding, e.what()));
    }
    return parse_layout_text(decoded);
}

}  // namespace orvane::ui
