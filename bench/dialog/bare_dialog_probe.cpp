// The baseline: a bare Qt dialog of the same size that prints the time from
// launch to its first paint and ends.
#include <QApplication>
#include <QDialog>
#include <QTimer>

#include "first_paint.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.resize(750, 500);
    dialog.setWindowTitle("bare");
    FirstPaint first_paint([](double) { QTimer::singleShot(0, [] { QCoreApplication::exit(0); }); });
    dialog.installEventFilter(&first_paint);
    dialog.show();
    return app.exec();
}
