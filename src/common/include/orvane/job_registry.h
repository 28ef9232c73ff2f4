#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "orvane/parameter_set.h"

namespace orvane {

// A job function: called on a worker thread with its parameters and a stop
// request that it must honour promptly. Returns its result (0 or 1 for the
// agent); may throw ExitRequest to end the whole program with a status.
using JobFunction = std::function<int(const ParameterSet&, std::stop_token)>;

// The modules whose functions a layout's fn-path can name ("module.function").
// Resolving a module starts it once: first the modules it uses, then its own
// start-up, in which it creates its logger.
class JobRegistry {
public:
    struct Module {
        std::vector<std::string> uses;          // modules started before this one
        std::function<void()> start;            // may be empty
        std::map<std::string, JobFunction> functions;
    };

    static JobRegistry& instance();

    void add_module(const std::string& name, Module module);

    // Starts the module (once) and returns the function. Throws
    // std::invalid_argument with a readable message for an unknown module or
    // function.
    JobFunction resolve(const std::string& module, const std::string& function);

    // Splits "pkg.mod.fn" at its last "." and resolves it. Throws
    // std::invalid_argument for a path without ".".
    JobFunction resolve_path(const std::string& path);

private:
    void start_locked(const std::string& name, std::vector<std::string>& chain);

    std::recursive_mutex mutex_;
    std::map<std::string, Module> modules_;
    std::map<std::string, bool> started_;
};

}  // namespace orvane
