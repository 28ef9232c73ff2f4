/*
 * Names an exception's type for messages: classes derived from Error supply their own names,
 * others get the demangled name of their dynamic type.
 */
#include "orvane/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace orvane {
namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free; if it fails, the mangled name is used.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string qualified_type_name(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
        return std::string(own->module_name()) + "." + own->type_name();
    }
    return demangle(typeid(e).name());
}

std::string bare_type_name(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
        return own->type_name();
    }
    std::string name = demangle(typeid(e).name());
    // "std::runtime_error" gives "runtime_error".
    const auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

}  // namespace orvane
