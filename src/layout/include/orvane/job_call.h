#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "orvane/converters.h"
#include "orvane/job_registry.h"
#include "orvane/parameter_set.h"

// From the values of a layout's inputs to the call of its job: the one way
// that the dialog and the runner both take. Qt-free.
namespace orvane::ui {

// The line logged before the reason of a value that could not be converted.
inline constexpr std::string_view INPUTS_FAILED = "Error parsing inputs:";
// The line logged before the text of a failure that escaped the job.
inline constexpr std::string_view JOB_FAILED = "Unexpected error executing program:";

// One input: its value as read (a line edit's text, a check box's state), its
// converter and its parameter name.
struct JobInput {
    ReadValue value;
    Converter type;
    std::string param;
};

// The value of the input at `index` could not be converted; what() is the
// converter's reason.
class InputRejected : public ConversionError {
public:
    InputRejected(std::size_t index, const std::string& reason) : ConversionError(reason), index(index) {}
    std::size_t index;
};

// Converts the inputs in order into the job's parameters; a later input of
// the same name replaces the earlier value. Throws InputRejected for the
// first value that fails; the inputs after it are not converted.
ParameterSet parameters_of(const std::vector<JobInput>& inputs);

// Calls the job and returns its result. A std::exception escaping it is
// logged at ERROR as JOB_FAILED and its text, any other failure is reported
// on standard error (report_unknown_failure); both give 1. ExitRequest and
// Interrupted pass on to the caller, which ends the program or the run.
int call_job(const JobFunction& job, const ParameterSet& params, std::stop_token stop,
             spdlog::logger& log);

// The run of one Start: parameters_of, then call_job. A value that cannot be
// converted is logged at ERROR as INPUTS_FAILED and the reason, `rejected`
// (if any) is told its index, and the job is not called: nullopt.
std::optional<int> call_job_with_inputs(const std::vector<JobInput>& inputs, const JobFunction& job,
                                        std::stop_token stop, spdlog::logger& log,
                                        const std::function<void(std::size_t)>& rejected = {});

// Writes "Unexpected error executing program: unknown failure" to standard
// error: a failure that is no std::exception and so has no text to log.
void report_unknown_failure() noexcept;

}  // namespace orvane::ui
