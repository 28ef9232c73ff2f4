#pragma once

#include <chrono>
#include <functional>

namespace orvane::ui {

class OrvaneUI;

struct ProgramOptions {
    // How long the end of the program waits for running jobs to honour their
    // stop request before it ends the process regardless.
    std::chrono::milliseconds stop_wait{5000};
    // Called once the dialog is shown, before the event loop starts.
    std::function<void(OrvaneUI&)> on_shown;
};

// The program: creates the application object with the arguments, builds the
// dialog from the layout beside the program, shows it and runs the event
// loop. Returns the exit status: 1 after a layout error (printed as
// "Error with building UI: {message}" on standard output, nothing shown),
// otherwise the loop's result. Job functions must be registered before.
int run_program(int& argc, char** argv, const ProgramOptions& options = {});

}  // namespace orvane::ui
