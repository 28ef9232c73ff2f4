// The baseline: a bare Qt dialog of the same size that ends as soon as it is
// first painted.
#include <QApplication>
#include <QDialog>

#include "first_paint.h"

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
