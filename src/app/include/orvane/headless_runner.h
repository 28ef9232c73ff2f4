#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "orvane/converters.h"
#include "orvane/errors.h"
#include "orvane/job_registry.h"
#include "orvane/layout_description.h"
#include "orvane/parameter_set.h"

// The headless runner: runs the job that a layout file names without a
// window. Its parameters are the input rows of the layout's LayoutDescription with
// their defaults, converted as the dialog converts them, and overridden from
// the command line. Qt-free.
namespace orvane::runner {

// A command line, value or input name the runner cannot use. what() is the
// complete message; the program ends with EXIT_USAGE.
ORVANE_DECLARE_ERROR(UsageError, Error, "headless_runner");

// Layout errors, bad command lines, unknown names and bad values: all of them
// need a person to fix the configuration, so a service manager can tell them
// from the job's own failures (status 1) and not restart.
inline constexpr int EXIT_USAGE = 2;

struct Override {
    enum class Source { command_line, file };

    std::string name;
    std::string value;  // UTF-8
    Source source = Source::command_line;
    std::filesystem::path file;  // Source::file only
};

struct Options {
    std::filesystem::path layout;
    std::vector<Override> overrides;  // in command-line order
    std::filesystem::path log_file;   // empty: no log file
    std::filesystem::path state_dir;  // empty: runner_state_dir()'s default
    bool help = false;
};

// Parses the arguments that follow the program's name: --layout FILE,
// --set NAME=VALUE, --set-file NAME=PATH, --log-file PATH, --state-dir DIR (each also as
// --option=...) and --help. `default_layout` is used without --layout. Reads
// the files of --set-file (one trailing line break removed) and converts
// values from the system's default encoding to UTF-8. Throws UsageError.
Options parse_arguments(const std::vector<std::string>& args,
                        const std::filesystem::path& default_layout);

std::string usage_text();

// The runner's state folder (the agent keeps its outbox in DIR/outbox):
// --state-dir when given; else $STATE_DIRECTORY, the folder systemd makes for
// the unit's StateDirectory= (the first, when it names several); else
// $ORVANE_STATE_DIR; else $XDG_STATE_HOME/orvane-agent (~/.local/state/...).
std::filesystem::path runner_state_dir(const Options& options);

// One input row, bound as the dialog binds it, with the value it starts with.
struct Input {
    enum class Kind { field, check_box };
    enum class Origin { layout, command_line, file };

    std::string param;
    Kind kind = Kind::field;
    ui::Converter type;
    ui::ReadValue value;  // the default text; false for a check box
    bool hidden = false;  // a masked field: its value is never shown
    Origin origin = Origin::layout;
};

struct JobDescription {
    std::string function_path;
    std::vector<Input> inputs;  // in row order
};

// The job of a layout: its function and its input rows (input-field,
// file-input, multiple-file-input, folder-input, check-box) in row order.
JobDescription job_description_of(const ui::LayoutDescription& layout);

// read_layout, then job_description_of: the layout is checked as the dialog
// checks it. Throws ui::OrvaneUIException.
JobDescription read_job_description(const std::filesystem::path& layout_file,
                      const std::filesystem::path& resource_dir = ui::bundle_dir());

// Gives each input that an override names the override's value, the last
// override of a name winning. A check box takes true/false, 1/0, yes/no or
// on/off in any letter case. Throws UsageError for a name that no input of
// the layout has and for a check-box value outside those words.
void apply_overrides(JobDescription& job_description, const std::vector<Override>& overrides);

// Converts the inputs in row order into the job's parameters; a later input
// of the same name replaces the earlier value. Throws UsageError naming the
// parameter at the first failing conversion; the value's text is left out of
// the message when it is hidden or came from a file.
ParameterSet convert_inputs(const JobDescription& job_description);

// Calls the job and turns its end into the exit status: its result (a result
// outside 0..255 gives 1), the status of an ExitRequest, 0 after Interrupted,
// and 1 after a std::exception, which is logged at ERROR as
// "Unexpected error executing program:" and its text.
int call_job(const JobFunction& job, const ParameterSet& params, std::stop_token stop,
             spdlog::logger& log);

// Adds the values of the inputs that are hidden or came from a file
// (--set-file), the secrets, to the secrets that every log sink masks.
void mask_secret_inputs(const JobDescription& job_description);

// Runs the job on a thread of its own and waits for it. SIGINT and SIGTERM
// request the job's stop, after `on_stop_request` (if any) has run on the
// calling thread; a second one ends the process at once with 128 + the
// signal. The caller must have called block_stop_signals() before any thread
// was started. Returns call_job's status.
int run_job(const JobFunction& job, const ParameterSet& params, spdlog::logger& log,
            const std::function<void()>& on_stop_request = {});

// Blocks SIGINT, SIGTERM and the runner's wake-up signal in the calling
// thread; threads started later inherit the mask, so only run_job's wait
// receives them. Call it first in main.
void block_stop_signals();

#ifdef _WIN32
// Windows: run_job waits for Ctrl+C, Ctrl+Break, the console's close (and
// log-off, shut-down) and for the named event stop_event_name(its process
// ID), which another process may set to stop the runner. A close waits up to
// 2 s for the job before Windows ends the process. block_stop_signals
// installs the console handler and makes the events.
std::wstring stop_event_name(unsigned long pid);
#endif

// The program: arguments, layout, job, exit status. Logs go to standard
// output in the log pane's line format, and to the --log-file; errors before
// the job starts go to standard error. The job's status board is passed on to
// the service manager (STATUS=, READY=1, WATCHDOG=1), and STOPPING=1 is sent
// at the first stop signal or when the job ends.
int run_program(int argc, char** argv);

}  // namespace orvane::runner
