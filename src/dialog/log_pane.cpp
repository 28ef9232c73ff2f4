#include "orvane/log_pane.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QTextDocument>

namespace orvane::ui {

LogPane::LogPane(int lines, QWidget* parent) : QPlainTextEdit(parent), lines_(std::max(lines, MIN_LINES)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

int LogPane::height_for_lines(int lines) const {
    // A line of a plain-text edit is as high as its font, its leading added
    // when positive, rounded up to whole pixels.
    const QFontMetricsF metrics(font());
    const double line = std::ceil(std::max(metrics.height(), metrics.lineSpacing()));
    const double text = lines * line + 2 * document()->documentMargin();
    const QMargins margins = contentsMargins();
    return static_cast<int>(std::ceil(text)) + 2 * frameWidth() + margins.top() + margins.bottom();
}

QSize LogPane::sizeHint() const {
    return {QPlainTextEdit::sizeHint().width(), height_for_lines(lines_)};
}

QSize LogPane::minimumSizeHint() const {
    return {QPlainTextEdit::minimumSizeHint().width(), height_for_lines(MIN_LINES)};
}

}  // namespace orvane::ui
