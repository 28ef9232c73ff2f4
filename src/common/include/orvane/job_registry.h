#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "orvane/parameter_set.h"

namespace orvane {

// A job function: called on a worker thread with its parameters and a stop
// request that it must honour promptly. Returns its result (0 or 1 for the
// agent); may throw ExitRequest to end the whole program with a status.
using JobFunction = std::function<int(const ParameterSet&, std::stop_token)>;

// A module file that is there but cannot be used: the loader refused it, it
// lacks the entry point, it was built for another job interface, or it did not
// register the module it is named after. The text names the file and says why
// (the loader's own message where there is one).
class JobModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A layout's fn-path ("module.function") split at its last ".".
struct FunctionPath {
    std::string module;
    std::string function;

    // Throws std::invalid_argument for a path without "." or with an empty part.
    static FunctionPath parse(const std::string& path);
};

// The modules whose functions a layout's fn-path can name ("module.function").
// A module is either registered in this process with add_module, or comes
// from a module file: `<jobs dir>/<module>.so` (".dll" on Windows), whose
// entry point (job_module.h) registers it. Resolving a module starts it once:
// first the modules it uses, then its own start-up, in which it creates its
// logger.
class JobRegistry {
public:
    struct Module {
        std::vector<std::string> uses;          // modules started before this one
        std::function<void()> start;            // may be empty
        std::map<std::string, JobFunction> functions;
    };

    // The file name ending of module files on this platform, ".so" or ".dll".
    static const char* const MODULE_SUFFIX;

    static JobRegistry& instance();

    void add_module(const std::string& name, Module module);

    // Whether a module of that name is registered (loaded or added).
    bool has_module(const std::string& name);

    // The file that holds module `module` in `jobs_dir`. Throws
    // std::invalid_argument for a name that is not a plain file name (letters,
    // digits, "_", "-" and inner "."), so a layout cannot point outside the
    // folder.
    static std::filesystem::path module_file(const std::filesystem::path& jobs_dir, const std::string& module);

    // The check made before anything is loaded: the path has the form
    // module.function, and the module is registered or its file exists in
    // `jobs_dir`. Throws std::invalid_argument with a readable message otherwise.
    FunctionPath check_path(const std::string& path, const std::filesystem::path& jobs_dir);

    // Loads the module file of `module` from `jobs_dir` unless the module is
    // registered already; its entry point registers it. Throws
    // std::invalid_argument when there is no such file, JobModuleError when
    // the file cannot be used. A loaded file stays loaded.
    void load(const std::string& module, const std::filesystem::path& jobs_dir);

    // Starts the module (once) and returns the function. Throws
    // std::invalid_argument with a readable message for an unknown module or
    // function.
    JobFunction resolve(const std::string& module, const std::string& function);

    // Splits "pkg.mod.fn" at its last "." and resolves it. Throws
    // std::invalid_argument for a path without ".".
    JobFunction resolve_path(const std::string& path);

    // load, then resolve_path: what a program does to get the job of its layout.
    JobFunction load_and_resolve(const std::string& path, const std::filesystem::path& jobs_dir);

private:
    void start_locked(const std::string& name, std::vector<std::string>& chain);

    std::recursive_mutex mutex_;
    std::map<std::string, Module> modules_;
    std::map<std::string, bool> started_;
    std::set<std::filesystem::path> loaded_files_;
};

}  // namespace orvane
