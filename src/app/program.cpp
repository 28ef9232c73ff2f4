#include "orvane/program.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "orvane/orvane_ui.h"
#include "orvane/qt_app.h"

namespace orvane::ui {

int run_program(int& argc, char** argv, const ProgramOptions& options) {
    QtApp app(argc, argv);
    std::unique_ptr<OrvaneUI> ui;
    try {
        ui = std::make_unique<OrvaneUI>();
    } catch (const OrvaneUIException& e) {
        std::cout << "Error with building UI: " << e.what() << std::endl;
        return 1;
    }
    ui->show();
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
