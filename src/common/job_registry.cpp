/*
 * Turns a path such as "module.function" into a callable job function, opening the shared library
 * that provides the module when it is not registered yet. load() opens the library and runs its
 * entry point, which gets a pointer to the registry; afterwards the wanted name must be among
 * modules_. resolve() then starts the module and those it uses, and looks the function up. So
 * load() has to come before resolve(), unless the module is already registered. The maps of
 * registered modules, opened files and started modules are shared under mutex_.
 */
#include "orvane/job_registry.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "orvane/job_module.h"

namespace orvane {
namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

#ifdef _WIN32
// Reads the error code first, since later system calls may overwrite it. FormatMessageA allocates
// the text itself, so LocalFree must release it; when it finds no text, the number stands in. The
// system's messages end in a line break, which is trimmed so that the text fits inside a longer
// one.
std::string last_error_text() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = size > 0 ? std::string(text, size) : "error " + std::to_string(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

// Opens the file for good (a module is never unloaded); returns its entry
// point, or throws with the loader's message.
JobEntryPoint open_module(const std::filesystem::path& file) {
    // The module's own folder is searched for the libraries it needs.
    HMODULE handle = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (handle == nullptr) {
        throw JobModuleError("Cannot load job module " + quoted(file) + ": " + last_error_text());
    }
    auto* entry = reinterpret_cast<JobEntryPoint>(GetProcAddress(handle, JOB_ENTRY_POINT));
    if (entry == nullptr) {
        throw JobModuleError("Cannot load job module " + quoted(file) + ": no entry point " +
                             JOB_ENTRY_POINT + ": " + last_error_text());
    }
    return entry;
}
#else
// dlerror() gives null when no error is pending, and a std::string must not be built from null.
std::string loader_message() {
    const char* message = dlerror();
    return message != nullptr ? message : "unknown error";
}

// The handle is deliberately not kept or closed: the entry point and whatever the module registers
// point into its code, which must stay mapped. RTLD_LOCAL keeps its symbols out of the lookups of
// libraries opened later.
JobEntryPoint open_module(const std::filesystem::path& file) {
    // Every library the module needs is bound now, so a missing one is
    // reported here rather than in the middle of a run.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw JobModuleError("Cannot load job module " + quoted(file) + ": " + loader_message());
    }
    // Drops any older pending error, so that the message read after a failed dlsym is about this
    // lookup.
    dlerror();
    void* symbol = dlsym(handle, JOB_ENTRY_POINT);
    if (symbol == nullptr) {
        throw JobModuleError("Cannot load job module " + quoted(file) + ": no entry point " +
                             JOB_ENTRY_POINT + ": " + loader_message());
    }
    return reinterpret_cast<JobEntryPoint>(symbol);
}
#endif

// Accepts names that stay a single file inside the jobs folder: no separators, no drive colon, no
// "..". "a.b" passes; "", ".a", "a." and "a..b" do not.
bool plain_module_name(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

}  // namespace

#ifdef _WIN32
const char* const JobRegistry::MODULE_SUFFIX = ".dll";
#else
const char* const JobRegistry::MODULE_SUFFIX = ".so";
#endif

// Splits at the last dot, so "a.b.run" gives module "a.b" and function "run". Both parts must be
// non-empty: ".run" and "run." are refused.
FunctionPath FunctionPath::parse(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == path.size()) {
        throw std::invalid_argument("Function path '" + path + "' is not of the form module.function");
    }
    return {path.substr(0, dot), path.substr(dot + 1)};
}

JobRegistry& JobRegistry::instance() {
    static JobRegistry registry;
    return registry;
}

// A second registration under the same name replaces the first.
void JobRegistry::add_module(const std::string& name, Module module) {
    std::lock_guard lock(mutex_);
    modules_[name] = std::move(module);
}

bool JobRegistry::has_module(const std::string& name) {
    std::lock_guard lock(mutex_);
    return modules_.count(name) != 0;
}

// The name is checked before joining, because an absolute right-hand path would replace jobs_dir
// altogether. The suffix is appended, not substituted, so "a.b" keeps its inner dot.
std::filesystem::path JobRegistry::module_file(const std::filesystem::path& jobs_dir, const std::string& module) {
    if (!plain_module_name(module)) {
        throw std::invalid_argument("Module name '" + module +
                                    "' is not a plain file name (letters, digits, '_', '-' and inner '.')");
    }
    return jobs_dir / (module + MODULE_SUFFIX);
}

// Checks without opening the library: a path that passes may still fail in load(), or name a
// function the module lacks.
FunctionPath JobRegistry::check_path(const std::string& path, const std::filesystem::path& jobs_dir) {
    FunctionPath parts = FunctionPath::parse(path);
    if (has_module(parts.module)) {
        return parts;
    }
    const std::filesystem::path file = module_file(jobs_dir, parts.module);
    std::error_code ec;
    // With an error code the test does not throw; a file that cannot be examined counts as
    // missing.
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw std::invalid_argument("No module named '" + parts.module + "': no module file " + quoted(file));
    }
    return parts;
}

// Does nothing for a name already registered, whichever file it came from. The lock is held
// throughout, also while the entry point runs.
void JobRegistry::load(const std::string& module, const std::filesystem::path& jobs_dir) {
    std::lock_guard lock(mutex_);
    if (modules_.count(module) != 0) {
        return;
    }
    const std::filesystem::path file = module_file(jobs_dir, module);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw std::invalid_argument("No module named '" + module + "': no module file " + quoted(file));
    }
    if (loaded_files_.count(file) == 0) {
        const JobEntryPoint entry = open_module(file);
        // Marked before the entry point runs, so that it runs at most once per file. If
        // open_module throws, the file stays unmarked and a later call tries again.
        loaded_files_.insert(file);
        // One library may register several names, so the names known beforehand are what tells its
        // additions apart.
        std::set<std::string> before;
        for (const auto& [name, _] : modules_) {
            before.insert(name);
        }
        // A refused module leaves nothing registered behind.
        const auto refuse = [&](const std::string& why) {
            std::erase_if(modules_, [&](const auto& entry) { return before.count(entry.first) == 0; });
            return JobModuleError("Cannot load job module " + quoted(file) + ": " + why);
        };
        int version = 0;
        try {
            version = entry(ORVANE_JOB_API_VERSION, this);
        } catch (const std::exception& e) {
            throw refuse(std::string("its entry point failed: ") + e.what());
        }
        if (version != ORVANE_JOB_API_VERSION) {
            throw refuse("it was built for job interface " + std::to_string(version) + ", this program has " +
                         std::to_string(ORVANE_JOB_API_VERSION));
        }
    }
    // Also reached when the file was opened earlier but did not register this name.
    if (modules_.count(module) == 0) {
        throw JobModuleError("Cannot load job module " + quoted(file) + ": it registered no module named '" +
                             module + "'");
    }
}

// Starts the used modules first, depth first; the caller holds mutex_. chain holds the modules
// being started at the moment, which ends cycles: if a uses b and b uses a, starting a reaches b,
// skips a, starts b and then a. Within a cycle, a start function therefore cannot count on every
// module it uses having started.
void JobRegistry::start_locked(const std::string& name, std::vector<std::string>& chain) {
    if (started_[name] || std::find(chain.begin(), chain.end(), name) != chain.end()) {
        return;
    }
    auto it = modules_.find(name);
    if (it == modules_.end()) {
        throw std::invalid_argument("No module named '" + name + "'");
    }
    chain.push_back(name);
    for (const auto& used : it->second.uses) {
        start_locked(used, chain);
    }
    if (it->second.start) {
        it->second.start();
    }
    // Set only after the start function returns: if it throws, the next resolve() tries this
    // module again, while used modules that did start are not started twice.
    started_[name] = true;
    chain.pop_back();
}

// The module is started before the function is looked up, so an unknown function name is reported
// only after the start has run.
JobFunction JobRegistry::resolve(const std::string& module, const std::string& function) {
    std::lock_guard lock(mutex_);
    auto it = modules_.find(module);
    if (it == modules_.end()) {
        throw std::invalid_argument("No module named '" + module + "'");
    }
    std::vector<std::string> chain;
    start_locked(module, chain);
    auto fn = it->second.functions.find(function);
    if (fn == it->second.functions.end()) {
        throw std::invalid_argument("Module '" + module + "' has no function '" + function + "'");
    }
    return fn->second;
}

// Loads nothing: the module must already be registered.
JobFunction JobRegistry::resolve_path(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        throw std::invalid_argument("Function path '" + path +
                                    "' is not of the form module.function");
    }
    return resolve(path.substr(0, dot), path.substr(dot + 1));
}

JobFunction JobRegistry::load_and_resolve(const std::string& path, const std::filesystem::path& jobs_dir) {
    const FunctionPath parts = FunctionPath::parse(path);
    load(parts.module, jobs_dir);
    return resolve(parts.module, parts.function);
}

}  // namespace orvane
