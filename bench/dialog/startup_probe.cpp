// The program as shipped (layout and jobs/ beside the probe): prints the time
// from launch to the dialog's first paint, then the time until the job's
// module has loaded after it (Start enabled), and ends.
#include <QCoreApplication>
#include <QTimer>

#include "first_paint.h"
#include "orvane/orvane_ui.h"
#include "orvane/program.h"

int main(int argc, char** argv) {
    orvane::ui::ProgramOptions options;
    options.on_shown = [](orvane::ui::OrvaneUI& ui) {
        ui.installEventFilter(new FirstPaint([](double) {}));
        QObject::connect(&ui, &orvane::ui::OrvaneUI::job_load_finished, [](bool loaded) {
            std::printf("job-loaded %.0f %s\n", micros_since_launch(), loaded ? "yes" : "no");
            std::fflush(stdout);
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        });
    };
    return orvane::ui::run_program(argc, argv, options);
}
