#include <cstdlib>

#include <gtest/gtest.h>

#include "orvane/qt_app.h"

int main(int argc, char** argv) {
    // Widget tests need no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    orvane::ui::QtApp app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
