#pragma once

// What a job module includes: the one entry point through which a module
// file registers its functions with the program's JobRegistry.
//
//   ORVANE_JOB_MODULE(registry) {
//       registry.add_module("job-hello", {{}, {}, {{"hello", &hello}}});
//   }
//
// The program loads `<app folder>/jobs/<module>.so` (".dll" on Windows) for a
// layout whose fn-path is "<module>.<function>", calls the entry point once,
// and then expects a module of the file's name to be registered.

#include "orvane/job_registry.h"

// The interface between programs and job modules; a program refuses a module
// built against another one.
#define ORVANE_JOB_API_VERSION 1

#if defined(_WIN32)
#define ORVANE_JOB_EXPORT extern "C" __declspec(dllexport)
#else
#define ORVANE_JOB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace orvane {

// The entry point's exported name and type. It is called with the program's
// ORVANE_JOB_API_VERSION and registry, registers only when the versions
// match, and returns the module's own version.
inline constexpr const char* JOB_ENTRY_POINT = "orvane_register_jobs";
using JobEntryPoint = int (*)(int program_api_version, JobRegistry* registry);

}  // namespace orvane

// Defines the entry point; the block that follows registers the module's
// functions with `registry` (a JobRegistry&).
#define ORVANE_JOB_MODULE(registry)                                                          \
    static void orvane_job_module_register(::orvane::JobRegistry& registry);                 \
    ORVANE_JOB_EXPORT int orvane_register_jobs(int program_api_version,                      \
                                               ::orvane::JobRegistry* program_registry) {    \
        if (program_api_version == ORVANE_JOB_API_VERSION && program_registry != nullptr) {  \
            orvane_job_module_register(*program_registry);                                   \
        }                                                                                    \
        return ORVANE_JOB_API_VERSION;                                                       \
    }                                                                                        \
    static void orvane_job_module_register(::orvane::JobRegistry& registry)
