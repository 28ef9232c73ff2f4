#include <cstdlib>

#include <gtest/gtest.h>

#include "orvane/qt_app.h"
#include "temp_dir.h"

int main(int argc, char** argv) {
    // Widget tests need no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Nothing a test leaves by accident may reach the user's settings, log
    // folder or keyring.
    orvane::test::TempDir home("orvane-ui-home");
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
    int status = 0;
    {
        orvane::ui::QtApp app(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
