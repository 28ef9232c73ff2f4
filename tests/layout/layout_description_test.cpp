/*
 * Reads YAML layouts and checks the resulting LayoutDescription, or the message of the
 * OrvaneUIException when the layout is faulty. Most tests write a layout into a temporary resource
 * directory, read it back and pull the expected row type out of the row's variant with std::get.
 * The tables of cases build a new directory per case, so nothing is carried over from one to the
 * next. Besides faults, the tests cover which values count as absent, how YAML numbers turn into
 * text, and the fallback values. The last test hands the text over directly, without a layout
 * file.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/layout_description.h"
#include "orvane/text_decoding.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::ui::CheckBoxRow;
using orvane::ui::FieldKind;
using orvane::ui::FieldRow;
using orvane::ui::ImageRow;
using orvane::ui::LayoutDescription;
using orvane::ui::OrvaneUIException;
using orvane::ui::TextRow;

// A resource directory with the shipped images; the layout file in it is the
// test's own.
class LayoutDir {
public:
    // The logo is copied because a logo row that names no image falls back to img/logo.png in this
    // directory, and a missing image is a fault. copy_file throws if the source is not there, so a
    // wrong ORVANE_SOURCE_DIR stops the test at once.
    LayoutDir() {
        const fs::path shipped = fs::path(ORVANE_SOURCE_DIR) / "resources" / "img";
        fs::create_directories(dir_.path() / "img");
        fs::copy_file(shipped / "logo.png", dir_.path() / "img" / "logo.png");
    }
    // Returns a reference, so the LayoutDir has to stay alive while the path is in use.
    const fs::path& path() const { return dir_.path(); }
    fs::path layout() const { return dir_.path() / "ui-layout.yaml"; }
    void write(const std::string& yaml) const { dir_.write("ui-layout.yaml", yaml); }
    LayoutDescription read() const { return orvane::ui::read_layout(layout(), path()); }

private:
    orvane::test::TempDir dir_{"layout-description"};
};

// Supplies a valid head, so that the first fault the reader can meet lies in the rows. The rows
// must bring their own indentation and line breaks.
std::string with_rows(const std::string& rows) { return "title: t\nfn-path: a.b\nlayout:\n" + rows; }

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop forever. The searched text must not be empty: find would match at every position
// and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// A missing yaml and an empty one are different cases: the first leaves the directory without a
// layout file, the second writes a file with nothing in it, which then fails as "not a key-value
// mapping".
struct LayoutFault {
    const char* name;
    std::optional<std::string> yaml;  // nullopt: no layout file at all; "{dir}" is the resource directory
    std::string message;              // likewise
};

// Every layout fault the dialog and the runner report, with its message; the
// first fault in reading order wins.
TEST(LayoutDescription, EveryFaultIsReportedWithItsMessageInReadingOrder) {
    // Several cases hold two faults to fix the order of the checks. At the top level that order is
    // title, fn-path, remember, layout; in an input field the label comes before the type.
    // Messages show a value as YAML resolved it, not as it was written: yes appears as true, and
    // 0x1_0000_0000_0000_0000, which is 16 to the power of 16, appears as 18446744073709551616.
    // Columns count from one: in "title: caf\xe9" ten characters precede the bad byte, so it is at
    // column 11.
    const LayoutFault cases[] = {
        // the file
        {"no file", std::nullopt, "No config YAML file found at {dir}/ui-layout.yaml"},
        {"syntax", "title: [unclosed\nfn-path: a.b\n",
         "Error with parsing YAML file: line 2, column 8: end of sequence flow not found"},
        {"two documents", "title: a\n---\ntitle: b\n",
         "Error with parsing YAML file: line 2, column 1: expected a single document in the stream, but found "
         "another document"},
        {"foreign tag", "title: !!python/object:os.system x\nfn-path: a.b\nlayout: []\n",
         "Error with parsing YAML file: line 1, column 8: unsupported tag !!python/object:os.system"},
        {"unclosed quote, with a line break at the end", "title: \"unclosed\nfn-path: a.b\nlayout: []\n",
         "Error with parsing YAML file: line 1, column 8: the quoted scalar that starts here has no closing "
         "quote: it runs to the end of the file"},
        {"unclosed quote in a row", "title: t\nfn-path: a.b\nlayout:\n  - type: text\n    text: 'it''s\n",
         "Error with parsing YAML file: line 5, column 11: the quoted scalar that starts here has no closing "
         "quote: it runs to the end of the file"},
        {"not UTF-8", "title: caf\xe9\nfn-path: a.b\nlayout: []\n",
         "Cannot decode the layout file {dir}/ui-layout.yaml as UTF-8: invalid UTF-8 byte #xe9 at line 1, "
         "column 11"},
        {"empty file", "", "Top level of config YAML file {dir}/ui-layout.yaml is not a key-value mapping"},
        {"top level a list", "- title\n- layout\n",
         "Top level of config YAML file {dir}/ui-layout.yaml is not a key-value mapping"},
        // the top level
        {"title and fn-path missing", "layout: []\n", "No window title provided in config file"},
        {"title null", "title:\nfn-path: a.b\nlayout: []\n", "No window title provided in config file"},
        {"title a number", "title: 5\nfn-path: a.b\nlayout: []\n", "Type of input value (str) does not match 5"},
        {"title a boolean", "title: yes\nfn-path: a.b\nlayout: []\n",
         "Type of input value (str) does not match true"},
        {"title an int beyond 64 bits", "title: 123456789012345678901234567890\nfn-path: a.b\nlayout: []\n",
         "Type of input value (str) does not match 123456789012345678901234567890"},
        {"fn-path missing", "title: t\nlayout: []\n", "No function path in YAML file to import program"},
        {"layout missing", "title: t\nfn-path: a.b\n", "No layout provided in config file"},
        {"remember a word", "title: t\nfn-path: a.b\nremember: always\nlayout: []\n",
         "The layout key remember takes true or false, not always (str)"},
        {"remember quoted", "title: t\nfn-path: a.b\nremember: 'true'\nlayout: []\n",
         "The layout key remember takes true or false, not true (str)"},
        {"remember a number", "title: t\nfn-path: a.b\nremember: 1\nlayout: []\n",
         "The layout key remember takes true or false, not 1 (int)"},
        {"remember checked after fn-path", "title: t\nremember: 1\nlayout: []\n",
         "No function path in YAML file to import program"},
        {"remember checked before layout", "title: t\nfn-path: a.b\nremember: [x]\n",
         "The layout key remember takes true or false, not [\"x\"] (list)"},
        {"layout not a list", "title: t\nfn-path: a.b\nlayout: {a: 1}\n",
         "Type of input value (list) does not match {\"a\": 1}"},
        {"row not a mapping", with_rows("  - log\n"), "Item in layout is not a key-value pair"},
        {"row without type", with_rows("  - {text: x}\n"), "Cannot find necessary 'type' key in row information"},
        {"type differs in case", with_rows("  - {type: Log}\n"), "Invalid row type specified: Log"},
        // the keys of each row type
        {"input label missing", with_rows("  - {type: input-field, parameter-name: a}\n"),
         "No label for text field present in config file"},
        {"label checked before type", with_rows("  - {type: input-field, parameter-type: integer}\n"),
         "No label for text field present in config file"},
        {"label as a number", with_rows("  - {type: input-field, label: 5, parameter-name: a}\n"),
         "Type of input value (str) does not match 5"},
        {"type integer",
         with_rows("  - {type: input-field, label: L, parameter-type: integer, parameter-name: a}\n"),
         "Provided type for input integer is not a valid type"},
        {"type matched with case",
         with_rows("  - {type: input-field, label: L, parameter-type: Int, parameter-name: a}\n"),
         "Provided type for input Int is not a valid type"},
        {"type not text", with_rows("  - {type: input-field, label: L, parameter-type: 5, parameter-name: a}\n"),
         "Provided type for input 5 is not a valid type"},
        {"type an int beyond 64 bits, in hexadecimal",
         with_rows("  - {type: input-field, label: L, parameter-type: 0x1_0000_0000_0000_0000}\n"),
         "Provided type for input 18446744073709551616 is not a valid type"},
        {"input name missing", with_rows("  - {type: input-field, label: L}\n"),
         "No parameter name given for input val"},
        {"input name null", with_rows("  - {type: input-field, label: L, parameter-name: ~}\n"),
         "No parameter name given for input val"},
        {"file label missing", with_rows("  - {type: file-input, parameter-name: a}\n"),
         "No label for text field present in config file"},
        {"file name missing", with_rows("  - {type: file-input, label: L}\n"),
         "No parameter name given for file name"},
        {"files name missing", with_rows("  - {type: multiple-file-input, label: L}\n"),
         "No parameter name given for file names"},
        {"folder name missing", with_rows("  - {type: folder-input, label: L}\n"),
         "No parameter name given for folder"},
        {"check box label missing", with_rows("  - {type: check-box, parameter-name: a}\n"),
         "No text for check box present in config file"},
        {"check box name missing", with_rows("  - {type: check-box, label: L}\n"),
         "No parameter name given for check box"},
        {"text missing", with_rows("  - {type: text}\n"), "No text for text box present in config file"},
        {"text as a boolean", with_rows("  - {type: text, text: yes}\n"),
         "Type of input value (str) does not match true"},
        {"image missing, path normalised", with_rows("  - {type: logo, image-path: '{dir}/img/..//img/./none.png'}\n"),
         "No image file found at {dir}/img/none.png"},
        {"image path is a folder", with_rows("  - {type: logo, image-path: '{dir}/img/'}\n"),
         "No image file found at {dir}/img"},
        {"ratio not a number", with_rows("  - {type: logo, ratio: big}\n"),
         "Type of input value (double) does not match big"},
        {"ratio infinite", with_rows("  - {type: logo, ratio: .inf}\n"), "Image ratio inf is not a finite number"},
        {"log lines below the floor", with_rows("  - {type: log, log-lines: 3}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not 3 (int)"},
        {"log lines beyond a screen", with_rows("  - {type: log, log-lines: 1001}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not 1001 (int)"},
        {"log lines beyond 64 bits", with_rows("  - {type: log, log-lines: 123456789012345678901234567890}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not 123456789012345678901234567890 (int)"},
        {"log lines negative", with_rows("  - {type: log, log-lines: -20}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not -20 (int)"},
        {"log lines a fraction", with_rows("  - {type: log, log-lines: 12.5}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not 12.5 (double)"},
        {"log lines quoted", with_rows("  - {type: log, log-lines: '20'}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not 20 (str)"},
        {"log lines a boolean", with_rows("  - {type: log, log-lines: yes}\n"),
         "The log row's log-lines takes a whole number from 4 to 1000, not true (bool)"},
        {"rows after a faulty row are not read", with_rows("  - {type: text}\n  - {type: check-box}\n"),
         "No text for text box present in config file"},
        {"a faulty row after good ones", with_rows("  - {type: log}\n  - {type: text, text: x}\n  - {type: Text}\n"),
         "Invalid row type specified: Text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps a layout written by one from being found by another;
        // the "no file" case depends on that.
        LayoutDir dir;
        std::string message = c.message;
#ifdef _WIN32
        // Messages name paths in the native form: the separators after
        // {dir} up to the next blank are backslashes.
        if (const auto at = message.find("{dir}"); at != std::string::npos) {
            // This has to run before {dir} is replaced. The real path may contain blanks, and the
            // loop would then stop too early.
            for (std::size_t i = at; i < message.size() && message[i] != ' '; ++i) {
                if (message[i] == '/') {
                    message[i] = '\\';
                }
            }
        }
        // The name is a const char*, so it is wrapped in a std::string to compare the characters
        // and not the addresses.
        if (c.name == std::string("not UTF-8") && orvane::text::system_text_encoding() != "UTF-8") {
            continue;  // the ANSI code page reads every byte
        }
#endif
        replace_all(message, "{dir}", dir.path().string());
        // Some layouts name an image below {dir}, so the placeholder is replaced in the YAML as
        // well. Those paths stand in single quotes, where YAML leaves backslashes as they are.
        if (c.yaml) {
            std::string yaml = *c.yaml;
            replace_all(yaml, "{dir}", dir.path().string());
            dir.write(yaml);
        }
        try {
            dir.read();
            // ADD_FAILURE does not return from the test, so a layout that is wrongly accepted is
            // reported and the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const OrvaneUIException& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// What a field row's converter makes of " 7 ": an untyped field keeps the text.
orvane::ParamValue converted(const LayoutDescription& description) {
    // The blanks around the 7 tell the converters apart: the integer converter gives the number 7,
    // the text converter gives " 7 " unchanged. Both at() and std::get throw if the first row is
    // missing or is not a field.
    return std::get<FieldRow>(description.rows.at(0).content).converter(std::string(" 7 "));
}

// An empty title is accepted, while a null one counts as missing and is a fault. For the parameter
// type, 0 and '' both mean that none was given, whereas 5 is reported as an invalid type.
TEST(LayoutDescription, AcceptedEdgeValues) {
    const struct {
        const char* yaml;
        // A failed ASSERT_EQ in a check returns from that lambda alone. It keeps rows[0] from
        // being read in an empty list, and the loop carries on with the next case.
        std::function<void(const LayoutDescription&)> check;
    } cases[] = {
        {"title: ''\nfn-path: a.b\nlayout: []\n",
         [](const LayoutDescription& d) {
             EXPECT_EQ(d.title, "");
             EXPECT_TRUE(d.rows.empty());
         }},
        {"title: '5'\nfn-path: a.b\nlayout:\n  - {type: input-field, label: '5', parameter-name: a}\n",
         [](const LayoutDescription& d) {
             EXPECT_EQ(d.title, "5");
             ASSERT_EQ(d.rows.size(), 1u);
             EXPECT_EQ(std::get<FieldRow>(d.rows[0].content).label, "5");
             EXPECT_EQ(std::get<FieldRow>(d.rows[0].content).parameter_name, "a");
         }},
        // Keys it does not know are passed over.
        {"title: t\nfn-path: a.b\nunknown: 1\nlayout:\n  - {type: text, text: x, extra: [1]}\n",
         [](const LayoutDescription& d) {
             ASSERT_EQ(d.rows.size(), 1u);
             EXPECT_EQ(std::get<TextRow>(d.rows[0].content).text, "x");
         }},
        // An empty parameter type is no type: the text as it was typed.
        {"title: t\nfn-path: a.b\nlayout:\n  - {type: input-field, label: L, parameter-type: 0, parameter-name: a}\n",
         [](const LayoutDescription& d) { EXPECT_EQ(converted(d), orvane::ParamValue(std::string(" 7 "))); }},
        {"title: t\nfn-path: a.b\nlayout:\n  - {type: input-field, label: L, parameter-type: '', parameter-name: a}\n",
         [](const LayoutDescription& d) { EXPECT_EQ(converted(d), orvane::ParamValue(std::string(" 7 "))); }},
        // Resolved by the dialog, not here.
        {"title: t\nfn-path: nodot\nlayout:\n  - {type: start-quit-buttons}\n",
         [](const LayoutDescription& d) {
             EXPECT_EQ(d.function_string, "nodot");
             ASSERT_EQ(d.rows.size(), 1u);
             EXPECT_EQ(d.rows[0].type, "start-quit-buttons");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        LayoutDir dir;
        dir.write(c.yaml);
        // A layout that is wrongly rejected throws out of read(). Catching it here shows the
        // reader's message and lets the other cases run.
        try {
            c.check(dir.read());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A missing key and a null value both mean false. Yes is a boolean in YAML 1.1 and is taken
// without quotes, while a quoted 'true' and the number 1 are faults in the table above.
TEST(LayoutDescription, RememberIsAnOptionalBoolean) {
    const struct {
        const char* line;
        bool remember;
    } cases[] = {
        {"", false}, {"remember: true\n", true}, {"remember: Yes\n", true},
        {"remember: false\n", false}, {"remember:\n", false}, {"remember: ~\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LayoutDir dir;
        // The case text brings its own line break, so the empty one leaves the key out without
        // adding a blank line.
        dir.write(std::string("title: t\nfn-path: a.b\n") + c.line + "layout: []\n");
        EXPECT_EQ(dir.read().remember, c.remember);
    }
}

// The checks below address rows by their index in this layout. A row added anywhere but at the end
// shifts the indexes after it, and the list of types has to grow with it.
TEST(LayoutDescription, DescribesEveryRowInFileOrder) {
    LayoutDir dir;
    // The text begins right after the parenthesis and stays at the left margin, because
    // indentation is part of YAML's structure.
    dir.write(R"(title: Every row
icon: own.png
fn-path: jobs.run
layout:
  - {type: logo, ratio: 2}
  - {type: text, text: Some text}
  - {type: input-field, label: Port, parameter-type: int, parameter-name: port, default: 8080}
  - {type: input-field, label: Token, parameter-name: token, hidden: true}
  - {type: file-input, label: File, parameter-name: file, file-filter: 'Text (*.txt)', default: a.txt}
  - {type: multiple-file-input, label: Files, parameter-name: files, default: '"a", "b"'}
  - {type: folder-input, label: Folder, parameter-name: folder}
  - {type: check-box, label: TLS, parameter-name: tls}
  - {type: log}
  - {type: start-quit-buttons}
)");
    const LayoutDescription description = dir.read();
    EXPECT_EQ(description.title, "Every row");
    EXPECT_EQ(description.icon, "own.png");
    EXPECT_EQ(description.function_string, "jobs.run");
    // The parsed top-level mapping stays available next to the plain fields, with the title in it
    // as a text value.
    EXPECT_EQ(*description.config_obj.get("title"), orvane::ui::LayoutValue::text("Every row"));

    std::vector<std::string> types;
    for (const auto& row : description.rows) {
        types.push_back(row.type);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"logo", "text", "input-field", "input-field", "file-input",
                                               "multiple-file-input", "folder-input", "check-box", "log",
                                               "start-quit-buttons"}));

    // The row gives no image path, so the shipped logo in the resource directory is used. The
    // whole number 2 is accepted as a ratio and stored as a double.
    const auto& logo = std::get<ImageRow>(description.rows[0].content);
    EXPECT_EQ(logo.path, dir.path() / "img" / "logo.png");
    EXPECT_EQ(logo.ratio, 2.0);
    EXPECT_EQ(std::get<TextRow>(description.rows[1].content).text, "Some text");

    // The default is the number 8080 in YAML but is kept as text, the form a field is read in. The
    // converter works on such text: " 7 " gives the integer 7, which shows that parameter-type int
    // was picked up.
    const auto& port = std::get<FieldRow>(description.rows[2].content);
    EXPECT_EQ(port.kind, FieldKind::input_field);
    EXPECT_EQ(port.label, "Port");
    EXPECT_EQ(port.default_text, "8080");
    EXPECT_EQ(port.parameter_name, "port");
    EXPECT_FALSE(port.hidden);
    EXPECT_EQ(std::get<std::int64_t>(port.converter(std::string(" 7 "))), 7);
    EXPECT_TRUE(std::get<FieldRow>(description.rows[3].content).hidden);

    const auto& file = std::get<FieldRow>(description.rows[4].content);
    EXPECT_EQ(file.kind, FieldKind::file_input);
    EXPECT_EQ(file.file_filter, "Text (*.txt)");
    EXPECT_EQ(file.default_text, "a.txt");
    const auto& files = std::get<FieldRow>(description.rows[5].content);
    EXPECT_EQ(files.kind, FieldKind::multiple_file_input);
    // The default of a multiple file field is already in the form its converter reads. The single
    // quotes in the YAML keep the inner double quotes, so "a", "b" arrives as written and becomes
    // an array of two strings.
    EXPECT_EQ(std::get<nlohmann::json>(files.converter(files.default_text)), nlohmann::json({"a", "b"}));
    EXPECT_EQ(std::get<FieldRow>(description.rows[6].content).kind, FieldKind::folder_input);

    const auto& box = std::get<CheckBoxRow>(description.rows[7].content);
    EXPECT_EQ(box.label, "TLS");
    EXPECT_EQ(box.parameter_name, "tls");
}

// Defaults are resolved by YAML first and then written out as decimal text. 0, false and '' count
// as no default and leave the field empty. Integers beyond 64 bits keep all their digits:
// -0x1_0000_0000_0000_0000 is minus 2 to the power of 64. 1:30:00 is a base-60 integer in YAML
// 1.1: 1 * 3600 + 30 * 60 + 0 = 5400.
TEST(LayoutDescription, DefaultsAreTheirTextFormAndRatiosFallBack) {
    const struct {
        const char* value;
        const char* text;
    } defaults[] = {
        {"42", "42"},
        {"0", ""},
        {"false", ""},
        {"''", ""},
        {"' spaced '", " spaced "},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-0x1_0000_0000_0000_0000", "-18446744073709551616"},
        {"1:30:00", "5400"},
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.value);
        LayoutDir dir;
        // The value is inserted without quotes so that YAML decides its type. A value with a comma
        // or a closing brace would end the entry early, so such a case needs quotes of its own.
        dir.write(with_rows(std::string("  - {type: input-field, label: L, parameter-name: a, default: ") + d.value +
                            "}\n"));
        EXPECT_EQ(std::get<FieldRow>(dir.read().rows[0].content).default_text, d.text);
    }

    // A missing ratio and a zero, whole or decimal, fall back to 0.5. An integer too long for 64
    // bits is still usable as a ratio and is rounded to the nearest double.
    const struct {
        const char* ratio;
        double value;
    } ratios[] = {{"", 0.5}, {", ratio: 0", 0.5}, {", ratio: 0.0", 0.5}, {", ratio: 1", 1.0},
                  {", ratio: 0.333", 0.333}, {", ratio: 123456789012345678901234567890", 1.2345678901234568e29}};
    for (const auto& r : ratios) {
        SCOPED_TRACE(r.ratio);
        LayoutDir dir;
        // The case text continues an open mapping, which is why the nonempty ones begin with a
        // comma; the empty one leaves the key out.
        dir.write(with_rows(std::string("  - {type: logo") + r.ratio + "}\n"));
        EXPECT_EQ(std::get<ImageRow>(dir.read().rows[0].content).ratio, r.value);
    }
}

// A missing key, a null and 0 all give 12 lines. Zero lies below the floor of 4 but is taken as
// "not given", while 3 is a fault. 4 and 1000 are the accepted ends of the range, and the
// hexadecimal 0x10 is 16.
TEST(LayoutDescription, LogLinesIsAnOptionalWholeNumber) {
    const struct {
        const char* key;
        int lines;
    } cases[] = {{"", 12}, {", log-lines: ~", 12}, {", log-lines: 0", 12}, {", log-lines: 4", 4},
                 {", log-lines: 30", 30}, {", log-lines: 0x10", 16}, {", log-lines: 1000", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        LayoutDir dir;
        dir.write(with_rows(std::string("  - {type: log") + c.key + "}\n"));
        EXPECT_EQ(std::get<orvane::ui::LogRow>(dir.read().rows[0].content).lines, c.lines);
    }
}

// No layout file is written here. The directory is passed along just to resolve images, as the
// logo row without a path shows.
TEST(LayoutDescription, TextInMemoryIsCheckedAsAFileIs) {
    LayoutDir dir;
    const LayoutDescription description =
        orvane::ui::parse_layout(with_rows("  - {type: text, text: hi}\n  - {type: logo}\n"), dir.path());
    ASSERT_EQ(description.rows.size(), 2u);
    EXPECT_EQ(std::get<ImageRow>(description.rows[1].content).path, dir.path() / "img" / "logo.png");

    // Without a file the messages name no path. An invalid byte is reported as a parsing error
    // with its position instead of a failure to decode the layout file: in "a: \xff" three
    // characters come first, so the column is 4. The case with \r\n line ends shows that they are
    // read as ordinary line breaks, since the reader gets as far as the faulty text value in the
    // row.
    const struct {
        std::string text;
        std::string message;
    } faults[] = {
        {"- a\n", "Top level of config YAML file is not a key-value mapping"},
        {"title: \"x\n", "Error with parsing YAML file: line 1, column 8: the quoted scalar that starts here has no "
                         "closing quote: it runs to the end of the file"},
        {"title: t\r\nfn-path: a.b\r\nlayout:\r\n  - {type: text, text: 1}\r\n",
         "Type of input value (str) does not match 1"},
        {"a: \xff", "Error with parsing YAML file: line 1, column 4: invalid UTF-8 byte #xff"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.text);
        try {
            orvane::ui::parse_layout(f.text, dir.path());
            ADD_FAILURE() << "no error";
        } catch (const OrvaneUIException& e) {
            EXPECT_EQ(e.what(), f.message);
        }
    }
}

}  // namespace
