// The row builders of OrvaneUI and its log pane.
#include <QCheckBox>
#include <QFile>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "orvane/log_pane.h"
#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"
#include "orvane/status_line.h"

namespace orvane::ui {
namespace {

// Wider than any screen; keeps the scaled width inside int for huge ratios.
constexpr double MAX_IMAGE_WIDTH = 16384.0;

QString to_qstring(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

ReadValue line_edit_text(const QPointer<QLineEdit>& edit) {
    return edit ? edit->text().toStdString() : std::string();
}

// The row's own filter first, then all files.
QString file_filter(const FieldRow& field) {
    return to_qstring(field.file_filter) + QStringLiteral(";;All files (*.*)");
}

}  // namespace

QLineEdit* OrvaneUI::add_field_widgets(const FieldRow& field) {
    auto* label = new QLabel(to_qstring(field.label), this);
    auto* edit = new QLineEdit(to_qstring(field.default_text), this);
    main_layout->addWidget(label, row_num, 0);
    main_layout->addWidget(edit, row_num, 1, 1, 3);
    return edit;
}

void OrvaneUI::add_binding(QWidget* widget, Converter type, std::function<ReadValue()> value_fn,
                           std::string param, const std::string& label) {
    fn_inputs.push_back({widget, std::move(type), std::move(value_fn), std::move(param)});
    input_labels_.push_back(to_qstring(label));
}

void OrvaneUI::add_image_row(const Row& row) {
    const auto& image = std::get<ImageRow>(row.content);
    auto* label = new QLabel(this);
#ifdef _WIN32
    const QPixmap pixmap(QString::fromStdWString(image.path.wstring()));
#else
    const QPixmap pixmap(QFile::decodeName(image.path.c_str()));
#endif
    if (!pixmap.isNull()) {
        const double width = std::min(image.ratio * pixmap.width(), MAX_IMAGE_WIDTH);
        const int target = static_cast<int>(width);
        if (target > 0) {
            label->setPixmap(pixmap.scaledToWidth(target, Qt::SmoothTransformation));
        }
    }
    main_layout->addWidget(label, row_num, 3, 1, 2, Qt::AlignCenter);
}

void OrvaneUI::add_text_binding(const QPointer<QLineEdit>& edit, const FieldRow& field) {
    add_binding(edit, field.converter, [edit] { return line_edit_text(edit); },
                field.parameter_name, field.label);
}

void OrvaneUI::add_browse_row(const FieldRow& field, std::function<QString()> browse) {
    QPointer<QLineEdit> edit = add_field_widgets(field);
    auto* button = new QPushButton(QStringLiteral("Browse..."), this);
    // The answer replaces the field's text; a cancelled dialog empties it.
    connect(button, &QPushButton::clicked, this, [edit, browse = std::move(browse)] {
        const QString chosen = browse();
        if (edit) {
            edit->setText(chosen);
        }
    });
    main_layout->addWidget(button, row_num, 4);
    add_text_binding(edit, field);
}

void OrvaneUI::add_input_field_row(const Row& row) {
    const auto& field = std::get<FieldRow>(row.content);
    QPointer<QLineEdit> edit = add_field_widgets(field);
    if (field.hidden) {
        edit->setEchoMode(QLineEdit::Password);
    }
    add_text_binding(edit, field);
}

void OrvaneUI::add_file_select(const Row& row) {
    const auto& field = std::get<FieldRow>(row.content);
    add_browse_row(field, [this, filter = file_filter(field)] {
        return file_dialogs_.open_file(this, QStringLiteral("Select Files..."), filter);
    });
}

void OrvaneUI::add_multiple_file_select(const Row& row) {
    const auto& field = std::get<FieldRow>(row.content);
    add_browse_row(field, [this, filter = file_filter(field)] {
        const QStringList chosen =
            file_dialogs_.open_files(this, QStringLiteral("Select Files..."), filter);
        std::vector<std::string> paths;
        paths.reserve(chosen.size());
        for (const auto& path : chosen) {
            paths.push_back(path.toStdString());
        }
        return to_qstring(file_list_text(paths));
    });
}

void OrvaneUI::add_folder_select(const Row& row) {
    add_browse_row(std::get<FieldRow>(row.content), [this] {
        return file_dialogs_.choose_folder(this, QStringLiteral("Select Folder..."));
    });
}

void OrvaneUI::add_check_box(const Row& row) {
    const auto& box = std::get<CheckBoxRow>(row.content);
    QPointer<QCheckBox> check = new QCheckBox(to_qstring(box.label), this);
    main_layout->addWidget(check, row_num, 0, 1, 2);
    add_binding(check, convert_checked,
                [check] { return ReadValue(check ? check->isChecked() : false); },
                box.parameter_name, box.label);
}

void OrvaneUI::add_text_row(const Row& row) {
    auto* label = new QLabel(to_qstring(std::get<TextRow>(row.content).text), this);
    // A long text takes a second line rather than widening the window.
    label->setWordWrap(true);
    main_layout->addWidget(label, row_num, 0, 1, 3);
}

void OrvaneUI::add_log_box(const Row& row) {
    auto* pane = new LogPane(std::get<LogRow>(row.content).lines, this);
    log_text_box = pane;
    log_text_box->setReadOnly(true);
    // Long lines wrap, also within a word, so none hides behind a scroll bar.
    log_text_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_text_box->setFont(QFont(QStringLiteral("Courier New"), 8));
    log_text_box->setMaximumBlockCount(LOG_MAX_LINES);
    main_layout->addWidget(log_text_box, row_num, 0, 3, -1);
    // The pane's rows take all the height the window gains.
    for (int pane_row = row_num; pane_row < row_num + 3; ++pane_row) {
        main_layout->setRowStretch(pane_row, 1);
    }
    if (QtApp* app = QtApp::instance()) {
        app->set_log_slot({this, [this](const QString& line) { write_to_log(line); }});
    }
    row_num += 3;
    // The free grid row under the pane.
    status_label = new StatusLine(this);
    main_layout->addWidget(status_label, row_num, 0, 1, -1);
}

void OrvaneUI::write_to_log(const QString& log_msg) {
    if (log_text_box == nullptr) {
        return;
    }
    QTextDocument* document = log_text_box->document();
    if (log_batch_.isNull() || log_batch_.document() != document) {
        // Lines of one event-loop turn go in as one edit: the pane lays out
        // and scrolls once per burst instead of once per line.
        end_log_batch();
        log_batch_ = QTextCursor(document);
        log_batch_.beginEditBlock();
        QMetaObject::invokeMethod(this, &OrvaneUI::end_log_batch, Qt::QueuedConnection);
    }
    // To the end without movePosition, which lays out the block it leaves:
    // the one layout per line that a flood cannot afford.
    log_batch_.setPosition(document->characterCount() - 1);
    if (!document->isEmpty()) {
        log_batch_.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    const auto coloured = [&](const char* colour) {
        log_batch_.insertHtml(QStringLiteral("<pre><b><font color=\"%1\">%2</font></b></pre>")
                                  .arg(QLatin1String(colour), log_msg.toHtmlEscaped()));
    };
    if (log_msg.contains(QLatin1String("ERROR"))) {
        coloured("red");
    } else if (log_msg.contains(QLatin1String("WARNING"))) {
        coloured("orange");
    } else {
        log_batch_.insertText(log_msg, QTextCharFormat());
    }
}

void OrvaneUI::end_log_batch() {
    if (log_batch_.isNull()) {
        return;
    }
    // Ending the edit also drops the oldest lines beyond the document's maximum.
    log_batch_.endEditBlock();
    log_batch_ = QTextCursor();
    if (log_text_box != nullptr) {
        log_text_box->centerCursor();
    }
}

}  // namespace orvane::ui
