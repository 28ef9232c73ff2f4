/*
 * Turns the texts entered for a job into typed parameters, runs the job with them and reduces the
 * outcome to an exit code. call_job_with_inputs chains the two steps: parameters_of first, then
 * call_job once the inputs have converted. An empty result means the job never started, while an
 * exception inside the job gives 1.
 */
#include "orvane/job_call.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "orvane/errors.h"

namespace orvane::ui {

ParameterSet parameters_of(const std::vector<JobInput>& inputs) {
    ParameterSet parameters;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const JobInput& input = inputs[index];
        try {
            parameters.set(input.param, input.type(input.value));
        } catch (const std::exception& e) {
            // The index tells the caller which input failed; conversion stops there, so later
            // inputs are not tried.
            throw InputRejected(index, e.what());
        }
    }
    return parameters;
}

int call_job(const JobFunction& job, const ParameterSet& params, std::stop_token stop,
             spdlog::logger& log) {
    try {
        return job(params, std::move(stop));
    } catch (const ExitRequest&) {
        // Handlers are tried in order, so these two stand before the general one to let both reach
        // the caller.
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        log.error(std::string(JOB_FAILED));
        log.error(std::string(e.what()));
    } catch (...) {
        report_unknown_failure();
    }
    return 1;
}

std::optional<int> call_job_with_inputs(const std::vector<JobInput>& inputs, const JobFunction& job,
                                        std::stop_token stop, spdlog::logger& log,
                                        const std::function<void(std::size_t)>& rejected) {
    ParameterSet parameters;
    try {
        parameters = parameters_of(inputs);
    } catch (const InputRejected& e) {
        log.error(std::string(INPUTS_FAILED));
        log.error(std::string(e.what()));
        if (rejected) {
            rejected(e.index);
        }
        return std::nullopt;
    }
    return call_job(job, parameters, std::move(stop), log);
}

void report_unknown_failure() noexcept {
    // %.*s takes its precision as an int and needs no terminating null.
    std::fprintf(stderr, "%.*s unknown failure\n", static_cast<int>(JOB_FAILED.size()), JOB_FAILED.data());
}

}  // namespace orvane::ui
