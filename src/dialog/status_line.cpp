/*
 * Keeps the whole status text and shows it elided in the middle to fit the current width, again
 * after each resize; the tool tip holds it in full.
 */
#include "orvane/status_line.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace orvane::ui {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // However long the text, it never widens the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void StatusLine::set_status(const QString& text) {
    status_ = text;
    setToolTip(text);
    show_elided();
}

// One line of text high, whatever the text; the width of 0 asks the layout for no room.
QSize StatusLine::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {0, fontMetrics().height() + 2 * margin() + margins.top() + margins.bottom()};
}

QSize StatusLine::minimumSizeHint() const {
    return sizeHint();
}

void StatusLine::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    show_elided();
}

void StatusLine::show_elided() {
    const int width = contentsRect().width() - 2 * margin();
    setText(fontMetrics().elidedText(status_, Qt::ElideMiddle, std::max(width, 0)));
}

}  // namespace orvane::ui
