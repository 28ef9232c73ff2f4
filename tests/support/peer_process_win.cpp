// PeerProcess on Windows, for the test programs run under Wine: Wine starts
// Linux programs such as /usr/bin/python3 through CreateProcess, so the
// peers are the same Python scripts as on Linux.
#include "peer_process.h"

#include <windows.h>

#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::string& arg) {
    const std::wstring w = wide(arg);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return w;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : w) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line += L' ';
        }
        line += quoted(peer_path(arg));
    }
    return line;
}

PROCESS_INFORMATION start(const std::vector<std::string>& argv, HANDLE out) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = command_line(argv);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
        throw std::runtime_error("cannot start " + argv.front() + ": error " +
                                 std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    return info;
}

}  // namespace

std::string peer_path(const std::string& path) {
    if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        std::string unix_path = path.substr(2);
        for (char& c : unix_path) {
            if (c == '\\') {
                c = '/';
            }
        }
        return unix_path;
    }
    return path;
}

void run_to_end(const std::vector<std::string>& argv) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null_out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION info = start(argv, null_out);
    CloseHandle(null_out);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (code != 0) {
        throw std::runtime_error("command failed: " + argv.front() + " (status " + std::to_string(code) + ")");
    }
}

std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{ORVANE_PYTHON, "-u", std::string(ORVANE_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    out_ = read_end;
    try {
        const PROCESS_INFORMATION info = start(argv, write_end);
        process_ = info.hProcess;
        pid_ = static_cast<pid_t>(info.dwProcessId);
    } catch (...) {
        CloseHandle(write_end);
        stop();
        throw;
    }
    CloseHandle(write_end);
    auto line = read_line(ready_timeout);
    if (!line || line->rfind("READY ", 0) != 0) {
        stop();
        throw std::runtime_error("peer did not start: " + argv.back() +
                                 (line ? " printed '" + *line + "'" : " printed nothing"));
    }
    port_ = std::stoi(line->substr(6));
}

PeerProcess::~PeerProcess() { stop(); }

// Windows has no signals: any signal ends the peer.
void PeerProcess::signal(int) {
    if (process_ != nullptr) {
        TerminateProcess(static_cast<HANDLE>(process_), 1);
    }
}

void PeerProcess::stop() {
    if (process_ != nullptr) {
        TerminateProcess(static_cast<HANDLE>(process_), 1);
        WaitForSingleObject(static_cast<HANDLE>(process_), 5000);
        CloseHandle(static_cast<HANDLE>(process_));
        process_ = nullptr;
        pid_ = -1;
    }
    if (out_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(out_));
        out_ = nullptr;
    }
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (out_ == nullptr || Clock::now() >= deadline) {
            return std::nullopt;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(static_cast<HANDLE>(out_), nullptr, 0, nullptr, &available, nullptr)) {
            return std::nullopt;  // the peer has ended
        }
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char chunk[4096];
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(out_), chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) ||
            got == 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, got);
    }
}

}  // namespace orvane::test
