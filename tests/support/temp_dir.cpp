/*
 * Gives tests a directory of their own and a file that cannot be read. TempDir makes its directory
 * on construction and removes the whole tree on destruction. UnreadableFile puts its entry in a
 * directory the caller names and leaves the removal to that directory's owner.
 */
#include "temp_dir.h"

#include "orvane/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace orvane::test {

TempDir::TempDir(const std::string& prefix) {
#ifdef _WIN32
    // Under Wine, Z:\tmp is /tmp: a folder that the Linux peers reach too.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("Z:\\tmp", ec)
                                           ? std::filesystem::path("Z:\\tmp")
                                           : std::filesystem::temp_directory_path();
#else
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#endif
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in the buffer itself, so path_ is taken from pattern only
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    const auto file = path_ / orvane::utils::path_from_utf8(name);
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

UnreadableFile::UnreadableFile(const std::filesystem::path& dir, const std::string& name)
    : path_(dir / name) {
#ifdef _WIN32
    handle_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot make " + path_.string());
    }
#else
    // The target is not created here, so opening the link fails even for root, whom permission
    // bits would not stop.
    std::filesystem::create_symlink(dir / ("no-such-" + name), path_);
#endif
}

UnreadableFile::~UnreadableFile() {
#ifdef _WIN32
    // An open handle without sharing blocks deletion, so this object has to go before the TempDir
    // that holds its file.
    CloseHandle(handle_);
#endif
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::test
