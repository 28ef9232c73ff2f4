#pragma once

#include <QPlainTextEdit>

namespace orvane::ui {

// The dialog's log pane: a plain-text edit whose size hints ask for a number
// of whole lines of its font, so that a dialog sized to its hints shows that
// many lines, and never fewer than MIN_LINES.
class LogPane : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int MIN_LINES = 4;

    explicit LogPane(int lines, QWidget* parent = nullptr);

    // The lines the pane asks for.
    int lines() const { return lines_; }
    // The height in pixels that shows `lines` whole lines of the pane's font.
    int height_for_lines(int lines) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int lines_;
};

}  // namespace orvane::ui
