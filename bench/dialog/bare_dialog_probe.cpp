// The baseline: a bare Qt dialog of the same size that ends as soon as it is
// first painted.
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

namespace {

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        }
        return false;
    }

private:
    bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.resize(750, 500);
    dialog.setWindowTitle("bare");
    FirstPaint first_paint;
    dialog.installEventFilter(&first_paint);
    dialog.show();
    return app.exec();
}
