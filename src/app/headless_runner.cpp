/*
 * Runs a layout's job without a window. run_program() parses the command line, reads the layout
 * into a JobDescription, lays the overrides over its inputs, converts them to a ParameterSet and
 * hands that to run_job(). There the job runs on a worker thread while the calling thread waits
 * for signals, which needs block_stop_signals() to have been called before other threads start.
 * Secrets are registered for masking after the overrides and before the job starts. Usage and
 * layout errors end with EXIT_USAGE; otherwise the job's own status is returned.
 */
#include "orvane/headless_runner.h"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <spdlog/sinks/stdout_sinks.h>

#include "orvane/job_call.h"
#include "orvane/layout.h"
#include "orvane/layout_description.h"
#include "orvane/log_file.h"
#include "orvane/logging.h"
#include "orvane/secrets.h"
#include "orvane/service_notifier.h"
#include "orvane/state_dir.h"
#include "orvane/status_board.h"
#include "orvane/text_decoding.h"

namespace orvane::runner {
namespace {

namespace fs = std::filesystem;
using ui::OrvaneUIException;

#ifndef _WIN32
// Tells run_job's wait that the job has ended.
constexpr int WAKE_SIGNAL = SIGUSR2;

// Used both to block the signals and to wait for them; the two sets have to agree, since sigwait()
// needs its signals blocked. An unblocked WAKE_SIGNAL would end the process by its default action.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, WAKE_SIGNAL);
    return set;
}
#endif

// The caller describes the source in what, so the message can point to the bad text without
// quoting it.
std::string to_utf8(const std::string& bytes, const std::string& what) {
    try {
        return text::decode_text(bytes, text::system_text_encoding());
    } catch (const text::DecodingError& e) {
        throw UsageError(what + " is not valid text: " + e.what());
    }
}

std::string read_value_file(const std::string& name, const fs::path& path) {
    const std::string what = "--set-file " + name;
    std::error_code ec;
    // Opening a directory as a stream can succeed on Linux and fail only at the read, so it is
    // caught here with a clearer message. A missing path yields false and is reported by the open
    // below.
    if (fs::is_directory(path, ec)) {
        throw UsageError(what + ": " + path.string() + " is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError(what + ": cannot read " + path.string() + ": " + std::strerror(errno));
    }
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reaching the end of the file sets other flags; bad() means that the read itself failed and
    // bytes may be cut short.
    if (in.bad()) {
        throw UsageError(what + ": cannot read " + path.string());
    }
    // Removes at most one line break, before decoding: "abc\r\n" and "abc\n" give "abc", but
    // "abc\n\n" keeps one "\n".
    if (bytes.ends_with("\r\n")) {
        bytes.resize(bytes.size() - 2);
    } else if (bytes.ends_with('\n')) {
        bytes.pop_back();
    }
    return to_utf8(bytes, "the text of " + path.string());
}

// NAME=VALUE of --set or --set-file. The argument itself is never quoted in
// messages: it may hold a secret.
std::pair<std::string, std::string> split_assignment(const std::string& option,
                                                     const std::string& argument) {
    // Splits at the first '=', so a value may contain more of them: "token=a=b" gives "token" and
    // "a=b". An empty value, as in "token=", is accepted.
    const auto eq = argument.find('=');
    if (eq == std::string::npos) {
        throw UsageError(option + " takes NAME=" + (option == "--set" ? "VALUE" : "PATH") +
                         ", and its argument has no '='");
    }
    if (eq == 0) {
        throw UsageError(option + " takes NAME=" + (option == "--set" ? "VALUE" : "PATH") +
                         ", and its argument has no name before the '='");
    }
    return {argument.substr(0, eq), argument.substr(eq + 1)};
}

// Ignores the case of ASCII letters whatever the locale: "Yes" gives true and "OFF" false. Other
// text, including "" and " yes", gives nullopt.
std::optional<bool> check_box_word(const std::string& text) {
    std::string lower;
    for (const char c : text) {
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    for (const char* word : {"true", "1", "yes", "on"}) {
        if (lower == word) {
            return true;
        }
    }
    for (const char* word : {"false", "0", "no", "off"}) {
        if (lower == word) {
            return false;
        }
    }
    return std::nullopt;
}

// Names the option and input for a message and leaves out the value, which may be secret.
std::string option_of(const Override& override) {
    return override.source == Override::Source::file ? "--set-file " + override.name
                                                     : "--set " + override.name;
}

// A process status keeps just its low 8 bits on Linux, so 256 would look like success; values
// outside 0 to 255 become 1.
int exit_status(int value) {
    return value >= 0 && value <= 255 ? value : 1;
}

}  // namespace

// Accepts "--option ARG" and "--option=ARG". A repeated --layout, --log-file or --state-dir
// replaces the earlier one, while overrides are collected in order, so that a later one for the
// same input wins in apply_overrides().
Options parse_arguments(const std::vector<std::string>& args, const fs::path& default_layout) {
    Options options;
    options.layout = default_layout;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Returns at once, so errors in later arguments are not reported, though those in
            // earlier ones already were.
            options.help = true;
            return options;
        }
        std::string option = arg;
        std::optional<std::string> argument;
        // The first '=' ends the option name: "--set=token=a=b" gives "--set" and "token=a=b",
        // which split_assignment() then splits again.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            option = arg.substr(0, eq);
            argument = arg.substr(eq + 1);
        }
        if (option != "--layout" && option != "--set" && option != "--set-file" &&
            option != "--log-file" && option != "--state-dir") {
            throw UsageError(arg.starts_with("-") ? "unknown option " + option
                                                  : "unexpected argument " + arg);
        }
        if (!argument) {
            if (i + 1 == args.size()) {
                throw UsageError(option + " needs an argument");
            }
            // The next argument is taken even if it looks like an option: in "--layout --help" the
            // layout file is "--help".
            argument = args[++i];
        }
        if (option == "--layout") {
            options.layout = *argument;
            continue;
        }
        if (option == "--log-file") {
            if (argument->empty()) {
                throw UsageError("--log-file needs a path");
            }
            options.log_file = *argument;
            continue;
        }
        if (option == "--state-dir") {
            if (argument->empty()) {
                throw UsageError("--state-dir needs a folder");
            }
            options.state_dir = *argument;
            continue;
        }
        auto [name, value] = split_assignment(option, *argument);
        Override override;
        override.name = to_utf8(name, "the name in " + option);
        if (option == "--set") {
            override.value = to_utf8(value, "the value of --set " + override.name);
        } else {
            override.source = Override::Source::file;
            override.file = value;
            // The file is read during parsing, so an unreadable one is reported before the layout
            // is opened.
            override.value = read_value_file(override.name, override.file);
        }
        options.overrides.push_back(std::move(override));
    }
    return options;
}

// The first source that is set wins: the option, then systemd's variable, then the program's own
// variable, then the platform default.
fs::path runner_state_dir(const Options& options) {
    if (!options.state_dir.empty()) {
        return options.state_dir;
    }
    if (const auto systemd = state::environment("STATE_DIRECTORY")) {
        // systemd separates several directories with ':'; the first is used, so
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a". Without a ':' find() returns npos and the
        // whole text is kept.
        return systemd->substr(0, systemd->find(':'));
    }
    if (const auto dir = state::environment("ORVANE_STATE_DIR")) {
        return *dir;
    }
    return state::default_state_dir("orvane-agent");
}

std::string usage_text() {
    return R"(Usage: orvane-agent [--layout FILE] [--set NAME=VALUE]... [--set-file NAME=PATH]...
                    [--log-file PATH] [--state-dir DIR]

Runs the job that a dialog layout names, without a window: its parameters are
the layout's input rows with their defaults, converted as the dialog converts
them. Log lines go to standard output. SIGINT and SIGTERM stop the job; the
exit status is the job's.

Options:
  --layout FILE         the layout file (default: ui-layout.yaml beside the program)
  --set NAME=VALUE      use VALUE for the input NAME; a check box takes
                        true/false, 1/0, yes/no or on/off
  --set-file NAME=PATH  use the text of the file PATH (one trailing line break
                        removed) for the input NAME, so that a secret such as
                        the access token never shows in the process list
  --log-file PATH       also write the log lines to PATH, a file that is
                        renewed at 10 MB, keeping 5 files: for agent.log the
                        older ones are agent.1.log ... agent.4.log (PATH.1 ...
                        for a PATH without an extension); hidden inputs and
                        --set-file values are masked there, as everywhere
  --state-dir DIR       keep what must outlive the process in DIR: the outbox
                        DIR/outbox holds every run until PractiTest has stored
                        it (default: $STATE_DIRECTORY, which systemd sets for
                        the service; else $ORVANE_STATE_DIR; else
                        $XDG_STATE_HOME/orvane-agent, ~/.local/state/orvane-agent
                        when XDG_STATE_HOME is unset; on Windows
                        %LOCALAPPDATA%\orvane-agent)
  -h, --help            show this text

Exit status: the job's (0, or 1 after a fatal error); 2 for an error in the
layout, the command line, an unknown input name or a value its input rejects.
)";
}

// Field and check box rows become inputs in the layout's order; other rows take no value and are
// skipped. Values stay unconverted here, with the converter beside them, so that overrides can
// still replace them before convert_inputs().
JobDescription job_description_of(const ui::LayoutDescription& layout) {
    JobDescription job_description;
    job_description.function_path = layout.function_string;
    for (const auto& row : layout.rows) {
        if (const auto* field = std::get_if<ui::FieldRow>(&row.content)) {
            Input input;
            input.param = field->parameter_name;
            input.type = field->converter;
            input.value = field->default_text;
            input.hidden = field->hidden;
            job_description.inputs.push_back(std::move(input));
        } else if (const auto* box = std::get_if<ui::CheckBoxRow>(&row.content)) {
            Input input;
            input.param = box->parameter_name;
            input.kind = Input::Kind::check_box;
            input.type = ui::convert_checked;
            // A check box starts unchecked, so it takes an override to turn it on.
            input.value = false;
            job_description.inputs.push_back(std::move(input));
        }
    }
    return job_description;
}

JobDescription read_job_description(const fs::path& layout_file, const fs::path& resource_dir) {
    return job_description_of(ui::read_layout(layout_file, resource_dir));
}

// Changes the inputs in place, in command-line order. An unknown name or a bad check box word
// throws, and overrides applied before it stay applied; run_program() then exits without using the
// description.
void apply_overrides(JobDescription& job_description, const std::vector<Override>& overrides) {
    for (const auto& override : overrides) {
        bool found = false;
        for (auto& input : job_description.inputs) {
            // The loop does not end at the first match: if several rows share a parameter name,
            // each gets the value.
            if (input.param != override.name) {
                continue;
            }
            found = true;
            if (input.kind == Input::Kind::check_box) {
                const auto checked = check_box_word(override.value);
                if (!checked) {
                    throw UsageError(
                        option_of(override) + ": " + override.name +
                        " is a check box, which takes true/false, 1/0, yes/no or on/off" +
                        (override.source == Override::Source::command_line
                             ? ", not '" + override.value + "'"
                             : ""));
                }
                input.value = *checked;
            } else {
                input.value = override.value;
            }
            // The origin decides later whether the value is masked and whether an error may show
            // it.
            input.origin = override.source == Override::Source::file ? Input::Origin::file
                                                                      : Input::Origin::command_line;
        }
        if (!found) {
            std::string names;
            for (const auto& input : job_description.inputs) {
                // The space and comma around the name make this a whole-name test: "id" is not
                // found in " grid,". A name shared by several rows is listed once.
                if (names.find(" " + input.param + ",") == std::string::npos) {
                    names += " " + input.param + ",";
                }
            }
            if (!names.empty()) {
                // Drops the last comma, so " a, b," becomes " a, b".
                names.pop_back();
            }
            throw UsageError(option_of(override) + ": the layout has no input named " +
                             override.name +
                             (names.empty() ? "; it has no inputs" : "; its inputs are:" + names));
        }
    }
}

// Converts the final values with the inputs' own converters and turns a rejection into a
// UsageError that names the input.
ParameterSet convert_inputs(const JobDescription& job_description) {
    std::vector<ui::JobInput> values;
    values.reserve(job_description.inputs.size());
    for (const auto& input : job_description.inputs) {
        // One entry per input in the same order, because the index in InputRejected is used below
        // to find the input again.
        values.push_back({input.value, input.type, input.param});
    }
    try {
        return ui::parameters_of(values);
    } catch (const ui::InputRejected& e) {
        const Input& input = job_description.inputs.at(e.index);
        std::string message = std::string(ui::INPUTS_FAILED) + " " + input.param + ": ";
        // The converter's message may quote the text, so it is withheld for hidden inputs and file
        // values.
        if (input.hidden || input.origin == Input::Origin::file) {
            message += "the value is not valid for this input (its text is not shown)";
        } else {
            message += e.what();
        }
        // No override touched this input, so the user learns that the layout supplied the value
        // and how to replace it.
        if (input.origin == Input::Origin::layout) {
            message += " (the layout's default; give a value with --set " + input.param +
                       "=VALUE)";
        }
        throw UsageError(message);
    }
}

// Maps the ways a job can end to an exit status: its return value or an ExitRequest's status, both
// limited by exit_status(), and 0 for Interrupted, since a requested stop is a normal end.
int call_job(const JobFunction& job, const ParameterSet& params, std::stop_token stop,
             spdlog::logger& log) {
    try {
        return exit_status(ui::call_job(job, params, std::move(stop), log));
    } catch (const ExitRequest& request) {
        return exit_status(request.status);
    } catch (const Interrupted&) {
        return 0;
    }
}

// On Windows, block_stop_signals and run_job wait for console events
// instead (console_stop_win.cpp).
#ifndef _WIN32
void block_stop_signals() {
    // A blocked signal stays pending until run_job() takes it, so a SIGTERM during startup still
    // stops the job once it runs. New threads inherit this mask, so the call has to come before
    // they are created; a thread without it could receive the signal with its default action.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
#endif

// Needs the overrides applied, since they set the final value and its origin. Check box values
// hold a bool and have no text to mask.
void mask_secret_inputs(const JobDescription& job_description) {
    for (const auto& input : job_description.inputs) {
        if (!input.hidden && input.origin != Input::Origin::file) {
            continue;
        }
        if (const auto* text = std::get_if<std::string>(&input.value)) {
            secrets::add(*text);
        }
    }
}

#ifndef _WIN32
// Runs the job on a worker while the calling thread waits for signals. The first stop signal calls
// on_stop_request and then asks the job to stop; a second ends the process. Returns the job's
// status once the worker is joined.
int run_job(const JobFunction& job, const ParameterSet& params, spdlog::logger& log,
            const std::function<void()>& on_stop_request) {
    std::stop_source stop;
    std::atomic<bool> done{false};
    int status = 1;
    const pthread_t waiter = pthread_self();
    std::thread worker([&] {
        status = call_job(job, params, stop.get_token(), log);
        // Set after status and before the wake signal, so the woken waiter finds it true and
        // leaves the loop.
        done = true;
        // Without this the waiter would stay in sigwait() after the job ended. If it has already
        // seen done, the signal stays pending, and a later run_job() would skip it, as its loop
        // just tests done again.
        pthread_kill(waiter, WAKE_SIGNAL);
    });

    const sigset_t set = stop_signals();
    bool stopping = false;
    while (!done) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || sig == WAKE_SIGNAL) {
            continue;
        }
        if (stopping) {
            static constexpr char message[] = "orvane-agent: stop requested again; ending at once\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            // _Exit() does not flush stdio buffers, so output still held there would be lost.
            std::fflush(stdout);
            // Ends without destructors or exit handlers, which could clash with the job still
            // running. The status follows the shell's convention: 130 for SIGINT (2), 143 for
            // SIGTERM (15).
            std::_Exit(128 + sig);
        }
        stopping = true;
        // Called before the job is asked to stop, so the service manager hears of the stop before
        // the job begins to wind down.
        if (on_stop_request) {
            on_stop_request();
        }
        stop.request_stop();
    }
    worker.join();
    return status;
}
#endif

// The order of the steps matters: signals are blocked and the log sink is set before work that may
// start threads or create loggers, and the job starts after the inputs are checked and their
// secrets registered.
int run_program(int argc, char** argv) {
    block_stop_signals();
    // A closed standard output must end writes with an error, not the process.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::setlocale(LC_ALL, "");

    // The factory hands out this one sink, whose mutex keeps lines from different loggers and
    // threads from mixing.
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    log::set_sink_factory([sink] { return sink; });

    Options options;
    try {
        options = parse_arguments(std::vector<std::string>(argv + 1, argv + argc),
                                  ui::layout_file_in(ui::bundle_dir()));
    } catch (const UsageError& e) {
        std::cerr << "orvane-agent: " << e.what() << "\nTry 'orvane-agent --help'." << std::endl;
        return EXIT_USAGE;
    }
    // Handled before the log file is opened, so asking for help creates no file.
    if (options.help) {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    if (!options.log_file.empty()) {
        try {
            log::open_log_file(options.log_file);
        } catch (const log::LogFileError& e) {
            std::cerr << "orvane-agent: " << e.what() << std::endl;
            return EXIT_USAGE;
        }
    }

    // Made by the job that keeps something there (owner-only), not here.
    state::set_state_dir(runner_state_dir(options));

    JobDescription job_description;
    JobFunction job;
    try {
        job_description = read_job_description(options.layout);
        try {
            job = JobRegistry::instance().load_and_resolve(job_description.function_path,
                                                           ui::jobs_dir_in(ui::bundle_dir()));
        } catch (const std::invalid_argument& e) {
            // Thrown inside the outer try, so the handler just below reports it as a layout error
            // with EXIT_USAGE. A JobModuleError takes the other handler and exits with 1.
            throw OrvaneUIException("Cannot load function " + job_description.function_path + ": " +
                                    e.what());
        }
    } catch (const OrvaneUIException& e) {
        std::cerr << "Error with layout: " << e.what() << std::endl;
        return EXIT_USAGE;
    } catch (const JobModuleError& e) {
        std::cerr << "orvane-agent: " << e.what() << std::endl;
        return 1;
    }

    ParameterSet params;
    try {
        // Overrides come first, so a layout default that its converter would reject does no harm
        // once it is replaced.
        apply_overrides(job_description, options.overrides);
        params = convert_inputs(job_description);
    } catch (const UsageError& e) {
        std::cerr << "orvane-agent: " << e.what() << std::endl;
        return EXIT_USAGE;
    }
    mask_secret_inputs(job_description);

    auto logger = log::get_logger("headless_runner");
    // The job's status line, readiness and heartbeats go to the service
    // manager; outside systemd the notifier does nothing.
    systemd::ServiceNotifier service;
    // Declared after service, so it is destroyed first and the forwarding ends while the notifier
    // still exists.
    const status::Subscription forwarding = service.follow(status::status_board());
    bool stopping_sent = false;
    const auto send_stopping = [&] {
        // exchange() returns the old value, so stopping() is sent once even though this is called
        // both on a stop request and after the job. Both calls come from this thread, so a plain
        // bool is enough.
        if (!std::exchange(stopping_sent, true)) {
            service.stopping();
        }
    };
    const int status = run_job(job, params, *logger, send_stopping);
    // Covers a job that ended by itself; after a stop request this does nothing.
    send_stopping();
    return status;
}

}  // namespace orvane::runner
