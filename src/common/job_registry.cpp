#include "orvane/job_registry.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

JobRegistry& JobRegistry::instance() {
    static JobRegistry registry;
    return registry;
}

void JobRegistry::add_module(const std::string& name, Module module) {
    std::lock_guard lock(mutex_);
    modules_[name] = std::move(module);
}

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
    started_[name] = true;
    chain.pop_back();
}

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

JobFunction JobRegistry::resolve_path(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        throw std::invalid_argument("Function path '" + path +
                                    "' is not of the form module.function");
    }
    return resolve(path.substr(0, dot), path.substr(dot + 1));
}

}  // namespace orvane
