// PeerProcess on Windows, for the test programs run under Wine: Wine starts
// Linux programs such as /usr/bin/python3 through CreateProcess, so the
// peers are the same Python scripts as on Linux. What Wine does not carry
// over from a Linux child: its exit status and its end (the process handle
// is signalled at once), the power to end it, and pipes (a Linux child's
// writes to a Windows pipe never reach the reader). So every child runs
// under tests/support/wine_child.py, which writes the child's output to a
// file that the test reads as it grows, adds the exit status as a last line,
// and ends the child when its lifeline file is removed or the test ends.
#include "peer_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view EXIT_MARK = "ORVANE-CHILD-EXIT ";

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

// Files for one child under Z:\tmp (/tmp), which both sides reach.
struct ChildFiles {
    fs::path output;
    fs::path lifeline;

    ChildFiles() {
        static std::atomic<unsigned> counter{0};
        const std::string stem = "orvane-wine-child-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++counter);
        const fs::path dir = fs::is_directory("Z:\\tmp") ? fs::path("Z:\\tmp") : fs::temp_directory_path();
        output = dir / (stem + ".out");
        lifeline = dir / (stem + ".alive");
        std::ofstream(output, std::ios::binary | std::ios::trunc);
        std::ofstream(lifeline, std::ios::binary | std::ios::trunc);
    }
};

// Starts `program` under wine_child.py. Wine gives no process handle for a
// Linux program (it is null): the files tell about the child instead.
void start(const std::vector<std::string>& program, const ChildFiles& files) {
    std::vector<std::string> argv{ORVANE_PYTHON, std::string(ORVANE_SOURCE_DIR) + "/tests/support/wine_child.py",
                                  files.output.string(), files.lifeline.string()};
    argv.insert(argv.end(), program.begin(), program.end());
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) {
            line += L' ';
        }
        line += quoted(peer_path(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        throw std::runtime_error("cannot start " + program.front() + ": error " + std::to_string(GetLastError()));
    }
    for (HANDLE handle : {info.hThread, info.hProcess}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

// The bytes of `file` from `offset` on.
std::string read_from(const fs::path& file, std::size_t offset) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string peer_path(const std::string& path) {
    if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        std::string unix_path = path.substr(2);
        std::replace(unix_path.begin(), unix_path.end(), '\\', '/');
        return unix_path;
    }
    return path;
}

std::string output_of(const std::vector<std::string>& argv) {
    const ChildFiles files;
    start(argv, files);
    std::string out;
    std::size_t mark = std::string::npos;
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < deadline) {
        out = read_from(files.output, 0);
        mark = out.rfind(EXIT_MARK);
        if (mark != std::string::npos && out.back() == '\n') {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code ec;
    fs::remove(files.lifeline, ec);
    fs::remove(files.output, ec);
    if (mark == std::string::npos || out.back() != '\n') {
        throw std::runtime_error("command did not end: " + argv.front());
    }
    const int status = std::stoi(out.substr(mark + EXIT_MARK.size()));
    out.resize(mark);
    if (status != 0) {
        throw std::runtime_error("command failed: " + argv.front() + " (status " + std::to_string(status) + ")");
    }
    return out;
}

void run_to_end(const std::vector<std::string>& argv) { output_of(argv); }

std::vector<std::string> python_peer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{ORVANE_PYTHON, "-u", std::string(ORVANE_PEERS_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout) {
    const ChildFiles files;
    output_ = files.output;
    lifeline_ = files.lifeline;
    start(argv, files);
    running_ = true;
    await_ready(ready_timeout, argv.back());
}

PeerProcess::~PeerProcess() { stop(); }

// Windows has no signals: any signal ends the peer.
void PeerProcess::signal(int) { stop(); }

void PeerProcess::stop() {
    std::error_code ec;
    if (running_) {
        fs::remove(lifeline_, ec);
        // The wrapper ends the peer and writes its mark.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && read_from(output_, read_).find(EXIT_MARK) == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        running_ = false;
    }
    if (!output_.empty()) {
        fs::remove(output_, ec);
        output_.clear();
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
            if (line.starts_with(EXIT_MARK)) {
                buffer_.clear();
                return std::nullopt;  // the peer has ended
            }
            return line;
        }
        if (!running_ || Clock::now() >= deadline) {
            return std::nullopt;
        }
        const std::string more = read_from(output_, read_);
        read_ += more.size();
        buffer_ += more;
        if (more.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace orvane::test
