#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orvane {

// Base of the system's own error kinds: one message text, plus the module that
// defines the kind, so log lines can name it as "module.Type".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // The kind's own name, e.g. "WSSReqNotValidException".
    virtual const char* type_name() const noexcept = 0;
    // The module that defines the kind, e.g. "wss_interface".
    virtual const char* module_name() const noexcept = 0;
};

// Declares an error kind `Name` of module `Module` deriving from `Base`.
#define ORVANE_DECLARE_ERROR(Name, Base, Module)                                  \
    class Name : public Base {                                                    \
    public:                                                                       \
        using Base::Base;                                                         \
        const char* type_name() const noexcept override { return #Name; }        \
        const char* module_name() const noexcept override { return Module; }     \
    }

// "module.Type" for the system's own kinds; the demangled C++ name otherwise
// (for example "std::out_of_range").
std::string qualified_type_name(const std::exception& e);
// The name without its module or namespace ("Type", "out_of_range").
std::string bare_type_name(const std::exception& e);

// Ends the whole program with `status`. Deliberately not a std::exception:
// handlers for failures must not catch it; it unwinds out of the job and the
// runner that started the job ends the program with the status.
struct ExitRequest {
    int status;
};

// Thrown by a blocking wait (transfer, sleep, feed read) that a stop request
// ended. Not a std::exception either, so failure handlers let it pass to the
// job's entry.
struct Interrupted {};

}  // namespace orvane
