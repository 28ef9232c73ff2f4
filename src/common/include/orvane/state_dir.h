#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where a program keeps what must outlive it (the agent's outbox). The
// headless runner sets it from its command line; the dialog takes the default.
namespace orvane::state {

// Settles the folder for the rest of the process. Call before a job starts.
void set_state_dir(std::filesystem::path dir);

// The folder set by set_state_dir; otherwise $ORVANE_STATE_DIR when set and
// not empty (the demo and the tests use it so they never touch the user's
// folder); otherwise default_state_dir("orvane-accelerator").
std::filesystem::path state_dir();

// $XDG_STATE_HOME/<program>, with ~/.local/state in place of an unset or
// relative XDG_STATE_HOME (the XDG rule), and the home folder of the user
// database when HOME is unset too.
std::filesystem::path default_state_dir(const std::string& program);

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state; empty when
// there is no home folder. On Windows: %LOCALAPPDATA% (else
// %USERPROFILE%\AppData\Local), so the default state folder of the runner is
// %LOCALAPPDATA%\orvane-agent.
std::optional<std::filesystem::path> xdg_state_home();

// The value of the environment variable `name` when it is set and not empty.
std::optional<std::string> environment(const char* name);

}  // namespace orvane::state
