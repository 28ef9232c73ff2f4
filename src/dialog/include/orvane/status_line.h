#pragma once

#include <QLabel>
#include <QString>

namespace orvane::ui {

// The one line under the log pane in which a running job reports about
// itself. It keeps its line's height whether it shows a text or not, so the
// window does not move when the first text comes; a text wider than the line
// is elided in the middle, with the whole text as tooltip. Plain text only.
class StatusLine : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);

    // Shows `text`; the empty text clears the line.
    void set_status(const QString& text);
    // The whole text, also when the line shows it elided.
    const QString& status() const { return status_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_elided();

    QString status_;
};

}  // namespace orvane::ui
