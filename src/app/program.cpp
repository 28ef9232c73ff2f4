#include "orvane/program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include <QtGlobal>

#include "orvane/log_file.h"
#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"

namespace orvane::ui {

bool take_start_option(int& argc, char** argv) {
    const auto is_start = [](const char* arg) { return arg != nullptr && std::strcmp(arg, "--start") == 0; };
    char** const end = argv + argc;
    char** const kept_end = argc > 0 ? std::remove_if(argv + 1, end, is_start) : end;
    const bool found = kept_end != end;
    argc = static_cast<int>(kept_end - argv);
    if (found) {
        *kept_end = nullptr;
    }
    return found;
}

int run_program(int& argc, char** argv, const ProgramOptions& options) {
    const bool start = take_start_option(argc, argv);
    // The dialog draws no OpenGL: on X11, Qt would still load the GL stack
    // (Mesa, LLVM) before the first paint, most of the start-up time. A user
    // who sets the variable keeps their choice.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    }
    QtApp app(argc, argv);
    try {
        log::open_log_file(log::default_log_file());
    } catch (const log::LogFileError& e) {
        // The pane still shows every line; the program runs without the file.
        std::cerr << e.what() << std::endl;
    }
    std::unique_ptr<OrvaneUI> ui;
    try {
        ui = std::make_unique<OrvaneUI>();
    } catch (const OrvaneUIException& e) {
        std::cout << "Error with building UI: " << e.what() << std::endl;
        return 1;
    }
    ui->show();
    if (start) {
        ui->start_when_restored();
    }
    if (options.on_shown) {
        options.on_shown(*ui);
    }
    const int status = app.exec();
    if (!ui->stop_jobs(options.stop_wait)) {
        // A job that ignores its stop request must not hold the program open,
        // and static destructors must not run beneath it.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    ui.reset();
    return status;
}

}  // namespace orvane::ui
