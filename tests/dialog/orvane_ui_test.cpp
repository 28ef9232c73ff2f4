/*
 * Builds real dialogs from small YAML layouts in temporary resource directories and inspects the
 * widgets that result. The helpers write a layout, capture a construction error, and find widgets
 * by grid cell, so the tests depend on row numbers and column positions rather than on widget
 * names. File dialogs are replaced by callbacks where buttons are clicked, and the last test loads
 * the layout shipped in the source tree. Some tests change the working directory of the whole
 * process and put it back themselves.
 */
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "orvane/orvane_ui.h"
#include "orvane/status_line.h"
#include "ui_test_support.h"

namespace {

using orvane::test::ResourceDir;
using orvane::ui::FileDialogs;
using orvane::ui::OrvaneUI;
using orvane::ui::OrvaneUIException;

// The rows must bring their own indentation and line ends, as they are pasted below "layout:". The
// default function path need not be registered, because it is resolved only when the layout has a
// start-quit-buttons row.
std::string with_rows(const std::string& rows, const std::string& fn_path = "none.run") {
    return "title: Test dialog\nfn-path: " + fn_path + "\nlayout:\n" + rows;
}

// The message of the OrvaneUIException that building the layout raises, or
// nullopt when it builds.
std::optional<std::string> build_error(const ResourceDir& dir) {
    // The dialog lives only inside the try block, so it is destroyed before the result is
    // returned. An exception of another type is not caught and fails the calling test.
    try {
        OrvaneUI ui(dir.path());
    } catch (const OrvaneUIException& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// The two rows before the bad one are valid, so the message must come from the third, which has no
// text key.
TEST(RowErrors, TheReadersFirstFaultEndsConstruction) {
    ResourceDir dir(with_rows("  - {type: log}\n  - {type: text, text: shown}\n  - {type: text}\n"));
    EXPECT_EQ(build_error(dir), "No text for text box present in config file");
}

TEST(RowErrors, FunctionPathMustNameARegisteredFunction) {
    const std::string job = orvane::test::register_job([](const auto&, auto) { return 0; });
    // A registered job is named module.function; the part before the dot is reused with a function
    // name that the module lacks, to reach the third message.
    const std::string module = job.substr(0, job.find('.'));
    const struct {
        std::string fn_path;
        std::string message;
    } cases[] = {
        {"nodot", "Cannot load function nodot: Function path 'nodot' is not of the form module.function"},
        {"nosuch.run", "Cannot load function nosuch.run: No module named 'nosuch': no module file '{jobs}/nosuch.so'"},
        {module + ".other",
         "Cannot load function " + module + ".other: Module '" + module + "' has no function 'other'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn_path);
        ResourceDir dir(with_rows("  - {type: start-quit-buttons}\n", c.fn_path));
        std::string message = c.message;
        // The path of the jobs directory is known only once the ResourceDir exists, so the table
        // holds a six-character placeholder that is swapped for it here.
        if (const auto at = message.find("{jobs}"); at != std::string::npos) {
            message.replace(at, 6, (dir.path() / "jobs").string());
        }
        EXPECT_EQ(build_error(dir), message);
    }
    // Without a button row the function is never resolved.
    ResourceDir unused(with_rows("  - {type: text, text: hi}\n", "nodot"));
    EXPECT_EQ(build_error(unused), std::nullopt);
}

struct Placement {
    int row, column, row_span, column_span;
};

Placement placement_of(const OrvaneUI& ui, QWidget* widget) {
    // A widget that is not in the grid keeps -1 in all four fields, which matches no expected
    // placement, so the comparison fails instead of reading a position that does not exist.
    Placement p{-1, -1, -1, -1};
    const int index = ui.main_layout->indexOf(widget);
    if (index >= 0) {
        ui.main_layout->getItemPosition(index, &p.row, &p.column, &p.row_span, &p.column_span);
    }
    return p;
}

// Gives null both for an empty cell and for a widget of another type. A widget that spans several
// cells is found from each of them. Callers that use the result without a check rely on the row
// existing in their layout.
template <typename W>
W* widget_at(const OrvaneUI& ui, int row, int column) {
    QLayoutItem* item = ui.main_layout->itemAtPosition(row, column);
    return item != nullptr ? qobject_cast<W*>(item->widget()) : nullptr;
}

TEST(Dialog, EveryRowTypeIsPlacedOnItsGridCells) {
    const std::string job = orvane::test::register_job([](const auto&, auto) { return 0; });
    ResourceDir dir(with_rows(R"(  - {type: logo}
  - {type: text, text: Some text}
  - {type: input-field, label: Name, parameter-name: a}
  - {type: file-input, label: File, parameter-name: b}
  - {type: multiple-file-input, label: Files, parameter-name: c}
  - {type: folder-input, label: Folder, parameter-name: d}
  - {type: check-box, label: Check, parameter-name: e}
  - {type: log}
  - {type: start-quit-buttons}
)",
                            job));
    OrvaneUI ui(dir.path());
    EXPECT_EQ(ui.width(), 750);
    EXPECT_EQ(ui.windowTitle(), "Test dialog");
    EXPECT_EQ(ui.function_string, job);
    EXPECT_EQ(ui.row_num, 12);

    auto* logo = widget_at<QLabel>(ui, 0, 3);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(ui.main_layout->itemAtPosition(0, 3)->alignment(), Qt::AlignCenter);
    auto* text = widget_at<QLabel>(ui, 1, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Some text");

    // Each entry pairs a widget with its row, column, row span and column span. Most widgets are
    // looked up by the cell where they should start; the table then also checks their spans, which
    // the lookup alone would not show.
    const struct {
        QWidget* widget;
        Placement expected;
    } cells[] = {
        {logo, {0, 3, 1, 2}},
        {text, {1, 0, 1, 3}},
        {widget_at<QLabel>(ui, 2, 0), {2, 0, 1, 1}},
        {widget_at<QLineEdit>(ui, 2, 1), {2, 1, 1, 3}},
        {widget_at<QLineEdit>(ui, 3, 1), {3, 1, 1, 3}},
        {widget_at<QPushButton>(ui, 3, 4), {3, 4, 1, 1}},
        {widget_at<QPushButton>(ui, 4, 4), {4, 4, 1, 1}},
        {widget_at<QPushButton>(ui, 5, 4), {5, 4, 1, 1}},
        {widget_at<QCheckBox>(ui, 6, 0), {6, 0, 1, 2}},
        {ui.log_text_box, {7, 0, 3, 5}},
        {ui.status_label, {10, 0, 1, 5}},
        {ui.start_btn, {11, 2, 1, 1}},
        {ui.stop_btn, {11, 3, 1, 1}},
        {ui.quit_btn, {11, 4, 1, 1}},
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
        SCOPED_TRACE(i);
        // The assertion comes before placement_of so that a missing widget stops the test with its
        // index in the trace.
        ASSERT_NE(cells[i].widget, nullptr);
        const Placement got = placement_of(ui, cells[i].widget);
        EXPECT_EQ(got.row, cells[i].expected.row);
        EXPECT_EQ(got.column, cells[i].expected.column);
        EXPECT_EQ(got.row_span, cells[i].expected.row_span);
        EXPECT_EQ(got.column_span, cells[i].expected.column_span);
    }
    for (int row = 3; row <= 5; ++row) {
        EXPECT_EQ(widget_at<QPushButton>(ui, row, 4)->text(), "Browse...");
    }
    EXPECT_EQ(widget_at<QLabel>(ui, 2, 0)->text(), "Name");
    EXPECT_EQ(widget_at<QCheckBox>(ui, 6, 0)->text(), "Check");
    EXPECT_FALSE(widget_at<QCheckBox>(ui, 6, 0)->isChecked());
    EXPECT_TRUE(ui.status_label->status().isEmpty());
    EXPECT_FALSE(ui.status_label->isHidden());
    // Cells that must stay empty: the first two of the button row, as this layout does not ask for
    // values to be remembered, and the last of the input-field row, which has no browse button.
    EXPECT_EQ(ui.main_layout->itemAtPosition(11, 0), nullptr);
    EXPECT_EQ(ui.main_layout->itemAtPosition(11, 1), nullptr);
    EXPECT_EQ(ui.main_layout->itemAtPosition(2, 4), nullptr);

    // Only rows with a parameter-name add an entry, so the nine rows give five, in layout order.
    ASSERT_EQ(ui.fn_inputs.size(), 5u);
    const char* params[] = {"a", "b", "c", "d", "e"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ui.fn_inputs[i].param, params[i]);
    }

    EXPECT_TRUE(ui.log_text_box->isReadOnly());
    EXPECT_EQ(ui.log_text_box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(ui.log_text_box->font().family(), "Courier New");
    EXPECT_EQ(ui.log_text_box->font().pointSize(), 8);
    EXPECT_TRUE(ui.start_btn->isEnabled());
    EXPECT_FALSE(ui.stop_btn->isEnabled());
    EXPECT_TRUE(ui.quit_btn->isEnabled());
}

TEST(Dialog, WindowIconFallsBackToTheResourceDirectoryOnlyWhenEmpty) {
    const orvane::test::TempDir work_dir("orvane-cwd");
    const std::filesystem::path& work = work_dir.path();
    // This image lies in the working directory and not in the resource directory, so the cases can
    // tell which of the two a relative icon path is resolved against.
    QImage(16, 16, QImage::Format_RGB32).save(QString::fromStdString((work / "own.png").string()));
    // The working directory belongs to the whole process, so it must be restored before the test
    // ends. The loop uses EXPECT checks, which do not return early, so a failed one still reaches
    // the restore.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(work);

    const struct {
        const char* icon_line;
        bool has_icon;
    } cases[] = {
        {"", true},                       // absent: the default icon
        {"icon: ''\n", true},             // empty: the default icon
        {"icon: own.png\n", true},        // relative to the working directory
        {"icon: missing.png\n", false},   // no icon of its own, and no error
        {"icon: img/icon.png\n", false},  // not looked up in the resource directory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icon_line);
        ResourceDir dir(std::string("title: t\nfn-path: a.b\n") + c.icon_line + "layout: []\n");
        OrvaneUI ui(dir.path());
        EXPECT_EQ(!ui.windowIcon().isNull(), c.has_icon);
    }
    std::filesystem::current_path(old_cwd);
}

TEST(Dialog, InputFieldsShowTheirDefaultAsText) {
    // Defaults of 0, false and the empty string all show as an empty field. A quoted '007' is text
    // and keeps its zeros, and spaces are not trimmed. Integers beyond 64 bits keep all their
    // digits: the hexadecimal case is 2 to the power 64, shown in decimal.
    const struct {
        const char* default_line;
        const char* shown;
    } cases[] = {
        {"", ""},
        {", default: 42", "42"},
        {", default: '007'", "007"},
        {", default: 0", ""},
        {", default: false", ""},
        {", default: ''", ""},
        {", default: ' spaced '", " spaced "},
        {", default: 123456789012345678901234567890", "123456789012345678901234567890"},
        {", default: 0x1_0000_0000_0000_0000", "18446744073709551616"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.default_line);
        // The same default goes to an input field and a file row, so both must turn it into text
        // in the same way.
        ResourceDir dir(with_rows(std::string("  - {type: input-field, label: L, parameter-name: a") +
                                  c.default_line + "}\n  - {type: file-input, label: F, parameter-name: b" +
                                  c.default_line + "}\n"));
        OrvaneUI ui(dir.path());
        EXPECT_EQ(widget_at<QLineEdit>(ui, 0, 1)->text(), c.shown);
        EXPECT_EQ(widget_at<QLineEdit>(ui, 1, 1)->text(), c.shown);
        EXPECT_TRUE(widget_at<QLineEdit>(ui, 0, 1)->validator() == nullptr);
    }
}

TEST(Dialog, HiddenInputFieldMasksItsText) {
    ResourceDir dir(with_rows("  - {type: input-field, label: Token, parameter-name: t, hidden: true}\n"
                              "  - {type: input-field, label: Plain, parameter-name: p, hidden: false}\n"));
    OrvaneUI ui(dir.path());
    EXPECT_EQ(widget_at<QLineEdit>(ui, 0, 1)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(widget_at<QLineEdit>(ui, 1, 1)->echoMode(), QLineEdit::Normal);
}

TEST(Dialog, LogoIsScaledByItsRatioWithTheFractionDropped) {
    // A missing ratio and a ratio of 0 both mean one half. Each side is scaled and cut on its own:
    // 0.333 of 200 by 100 is 66.6 by 33.3, which becomes 66 by 33.
    const struct {
        const char* ratio_line;
        QSize size;
    } cases[] = {
        {"", {100, 50}},          {", ratio: 0", {100, 50}},  {", ratio: 1", {200, 100}},
        {", ratio: 0.333", {66, 33}}, {", ratio: 2.0", {400, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio_line);
        // The layout has to name the image by its full path, which is known only after the
        // directory exists. The directory is therefore made with an empty layout, and the real one
        // is written over it.
        ResourceDir dir("");
        const auto image = dir.path() / "pic.png";
        QImage(200, 100, QImage::Format_RGB32).save(QString::fromStdString(image.string()));
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the dialog reads it.
        std::ofstream(dir.path() / "ui-layout.yaml")
            << with_rows("  - {type: logo, image-path: '" + image.string() + "'" + c.ratio_line + "}\n");
        OrvaneUI ui(dir.path());
        auto* logo = widget_at<QLabel>(ui, 0, 3);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(logo->pixmap(Qt::ReturnByValue).size(), c.size);
    }
}

TEST(Dialog, LogoDefaultsToTheResourceImageAndToleratesUnreadableFiles) {
    ResourceDir dir(with_rows("  - {type: logo}\n  - {type: logo, image-path: 'not-an-image.png'}\n"));
    const auto old_cwd = std::filesystem::current_path();
    // The second row's image path is relative and is resolved against the working directory, so
    // the change must cover the dialog's construction. It is undone directly afterwards.
    std::filesystem::current_path(dir.path());
    std::ofstream("not-an-image.png") << "plain text";
    OrvaneUI ui(dir.path());
    std::filesystem::current_path(old_cwd);

    const QImage shipped(QString::fromStdString((dir.path() / "img" / "logo.png").string()));
    // Without a ratio the logo is shown at half size; the integer division drops the fraction just
    // as the dialog does.
    EXPECT_EQ(widget_at<QLabel>(ui, 0, 3)->pixmap(Qt::ReturnByValue).width(), shipped.width() / 2);
    // A file that is not an image leaves a label with a null pixmap in its cell instead of raising
    // an error.
    EXPECT_TRUE(widget_at<QLabel>(ui, 1, 3)->pixmap(Qt::ReturnByValue).isNull());
}

TEST(Dialog, BrowseButtonsOpenTheirDialogAndReplaceTheField) {
    struct Call {
        QString caption, filter;
    };
    // The callbacks below capture this list and the answers by reference. Each click adds one
    // entry, and changing an answer later changes what the next click receives.
    std::vector<Call> calls;
    QString file_answer = "/data/one.txt";
    QStringList files_answer = {"/data/a b.txt", QString::fromUtf8("/data/\xc3\xa9t\xc3\xa9.txt"),
                                "/data/\"q\".txt"};
    QString folder_answer = "/data/dir";
    FileDialogs dialogs;
    dialogs.open_file = [&](QWidget*, const QString& caption, const QString& filter) {
        calls.push_back({caption, filter});
        return file_answer;
    };
    dialogs.open_files = [&](QWidget*, const QString& caption, const QString& filter) {
        calls.push_back({caption, filter});
        return files_answer;
    };
    dialogs.choose_folder = [&](QWidget*, const QString& caption) {
        calls.push_back({caption, QString()});
        return folder_answer;
    };

    ResourceDir dir(with_rows(R"(  - {type: file-input, label: F, parameter-name: f, default: old, file-filter: 'Text (*.txt)'}
  - {type: multiple-file-input, label: M, parameter-name: m}
  - {type: folder-input, label: D, parameter-name: d}
  - {type: file-input, label: G, parameter-name: g}
)"));
    OrvaneUI ui(dir.path(), dialogs);
    EXPECT_EQ(widget_at<QLineEdit>(ui, 0, 1)->text(), "old");

    // The buttons are clicked in row order, so calls[i] belongs to row i.
    widget_at<QPushButton>(ui, 0, 4)->click();
    widget_at<QPushButton>(ui, 1, 4)->click();
    widget_at<QPushButton>(ui, 2, 4)->click();
    widget_at<QPushButton>(ui, 3, 4)->click();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].caption, "Select Files...");
    // The row's own filter is joined to the catch-all with ";;", Qt's separator. A row without a
    // filter leaves the part before the separator empty.
    EXPECT_EQ(calls[0].filter, "Text (*.txt);;All files (*.*)");
    EXPECT_EQ(calls[1].caption, "Select Files...");
    EXPECT_EQ(calls[1].filter, ";;All files (*.*)");
    EXPECT_EQ(calls[2].caption, "Select Folder...");
    EXPECT_EQ(calls[3].filter, ";;All files (*.*)");

    EXPECT_EQ(widget_at<QLineEdit>(ui, 0, 1)->text(), "/data/one.txt");
    EXPECT_EQ(widget_at<QLineEdit>(ui, 1, 1)->text(),
              R"("/data/a b.txt", "/data/\u00e9t\u00e9.txt", "/data/\"q\".txt")");
    EXPECT_EQ(widget_at<QLineEdit>(ui, 2, 1)->text(), "/data/dir");

    // Cancelling empties the field.
    file_answer.clear();
    files_answer.clear();
    folder_answer.clear();
    // An empty answer is what a cancelled dialog gives. Row 0 ends up empty too, and returns
    // neither to the file chosen before nor to its default "old".
    for (int row = 0; row < 3; ++row) {
        widget_at<QPushButton>(ui, row, 4)->click();
        EXPECT_EQ(widget_at<QLineEdit>(ui, row, 1)->text(), "") << row;
    }
}

TEST(Dialog, ShippedLayoutHasAnInputForEveryAgentParameter) {
    // The agent's entry is not linked here; a stand-in takes its name.
    orvane::JobRegistry::Module stand_in;
    stand_in.functions["main"] = [](const auto&, auto) { return 0; };
    // The registration must come before the dialog is built: the button row resolves the function
    // path during construction and raises an error when the module is unknown.
    orvane::JobRegistry::instance().add_module("orvane-job-agent", std::move(stand_in));
    std::ifstream shipped(std::filesystem::path(ORVANE_SOURCE_DIR) / "resources" / "ui-layout.yaml");
    ResourceDir dir(std::string(std::istreambuf_iterator<char>(shipped), {}));
    const orvane::test::TestStorage storage;
    OrvaneUI ui(dir.path(), FileDialogs::native(), storage.storage());
    EXPECT_EQ(ui.function_string, "orvane-job-agent.main");
    EXPECT_NE(ui.remembered(), nullptr) << "the shipped layout remembers";

    std::vector<std::string> params;
    for (const auto& binding : ui.fn_inputs) {
        params.push_back(binding.param);
    }
    // The bindings follow the order of the layout's rows, and the numeric indexes below rely on
    // this order: 2 is accessToken, 7 is kestrunPort and 8 is ssl.
    EXPECT_EQ(params, (std::vector<std::string>{"wss_host", "projectId", "accessToken", "api_url", "email",
                                                "machine", "kestrunIP", "kestrunPort", "ssl"}));
    // A binding's type function converts the field's text to the parameter's value; for the port,
    // "8080" must become a 64-bit integer and not stay a string.
    EXPECT_EQ(std::get<std::int64_t>(ui.fn_inputs[7].type(std::string("8080"))), 8080);
    EXPECT_NE(qobject_cast<QCheckBox*>(ui.fn_inputs[8].value.data()), nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(ui.fn_inputs[2].value.data())->text(), "");
    EXPECT_EQ(qobject_cast<QLineEdit*>(ui.fn_inputs[2].value.data())->echoMode(), QLineEdit::Password);

    ASSERT_NE(ui.log_text_box, nullptr);
    ASSERT_NE(ui.start_btn, nullptr);
    // The log must sit above the buttons. Exact rows are left open, so rows can be added to the
    // shipped layout without touching this check.
    EXPECT_LT(placement_of(ui, ui.log_text_box).row, placement_of(ui, ui.start_btn).row);
}

}  // namespace
