// The program as shipped (agent registered, layout beside the program), but
// it ends as soon as the dialog is first painted.
#include "first_paint.h"
#include "orvane/agent.h"
#include "orvane/job_registry.h"
#include "orvane/orvane_ui.h"
#include "orvane/program.h"

int main(int argc, char** argv) {
    orvane::agent::register_jobs(orvane::JobRegistry::instance());
    orvane::ui::ProgramOptions options;
    options.on_shown = [](orvane::ui::OrvaneUI& ui) { ui.installEventFilter(new FirstPaint); };
    return orvane::ui::run_program(argc, argv, options);
}
