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

// Removes every "--start" after the program's name from argv (argc shrinks,
// argv[argc] becomes null) and says whether there was one.
bool take_start_option(int& argc, char** argv);

// The program: creates the application object with the arguments, builds the
// dialog from the layout beside the program, shows it and runs the event
// loop. The one option of its own, --start, presses Start as soon as the
// remembered values are in place; every other argument goes to Qt. Log lines
// also go to the log file (log::default_log_file()); when it cannot be
// opened, standard error says why and the program runs without it. Returns
// the exit status: 1 after a layout error (printed as "Error with building
// UI: {message}" on standard output, nothing shown), otherwise the loop's
// result. Job functions must be registered before.
int run_program(int& argc, char** argv, const ProgramOptions& options = {});

}  // namespace orvane::ui
