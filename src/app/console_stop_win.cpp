// The runner's stop on Windows: Ctrl+C, Ctrl+Break and closing the console
// (or logging off, shutting down) request the job's stop, as SIGINT and
// SIGTERM do on Linux, and so does the stop event "Local\orvane-agent-stop-<pid>"
// for a runner that has no console to send Ctrl+C to (started by Task
// Scheduler, for instance).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/headless_runner.h"

namespace orvane::runner {
namespace {

// How long a console close waits for the job: Windows ends the process as
// soon as the handler returns, and the job ends within this after a stop.
constexpr DWORD STOP_BOUND_MS = 2000;

struct Events {
    HANDLE stop = nullptr;       // auto-reset: one console event or stop request
    HANDLE job_ended = nullptr;  // manual-reset
    HANDLE named_stop = nullptr; // auto-reset, Local\orvane-agent-stop-<pid>
};

Events& events() {
    static Events e;
    return e;
}

std::atomic<DWORD> last_event{CTRL_C_EVENT};

BOOL WINAPI on_console_event(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    last_event = type;
    SetEvent(events().stop);
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        WaitForSingleObject(events().job_ended, STOP_BOUND_MS);
    }
    return TRUE;
}

// 128 + the signal number that the console event stands for, as a second
// SIGINT or SIGTERM ends the runner on Linux.
int exit_status_for(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT: return 128 + 2;       // SIGINT
    case CTRL_BREAK_EVENT: return 128 + 21;  // SIGBREAK
    default: return 128 + 15;                // SIGTERM
    }
}

}  // namespace

std::wstring stop_event_name(unsigned long pid) {
    return L"Local\\orvane-agent-stop-" + std::to_wstring(pid);
}

void block_stop_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        Events& e = events();
        e.stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        e.job_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        e.named_stop = CreateEventW(nullptr, FALSE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
        SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

int run_job(const JobFunction& job, const ParameterSet& params, spdlog::logger& log,
            const std::function<void()>& on_stop_request) {
    block_stop_signals();
    Events& e = events();
    ResetEvent(e.job_ended);
    std::stop_source stop;
    std::atomic<bool> done{false};
    int status = 1;
    std::thread worker([&] {
        try {
            status = call_job(job, params, stop.get_token(), log);
        } catch (...) {
            std::fputs("Unexpected error executing program: unknown failure\n", stderr);
            status = 1;
        }
        done = true;
        SetEvent(e.job_ended);
    });

    HANDLE waits[3] = {e.job_ended, e.stop, e.named_stop};
    const DWORD count = e.named_stop != nullptr ? 3 : 2;
    bool stopping = false;
    while (!done) {
        const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0 || which == WAIT_FAILED) {
            continue;
        }
        const DWORD type = which == WAIT_OBJECT_0 + 2 ? CTRL_CLOSE_EVENT : last_event.load();
        if (stopping) {
            std::fputs("orvane-agent: stop requested again; ending at once\n", stderr);
            std::fflush(stdout);
            std::_Exit(exit_status_for(type));
        }
        stopping = true;
        if (on_stop_request) {
            on_stop_request();
        }
        stop.request_stop();
    }
    worker.join();
    return status;
}

}  // namespace orvane::runner
