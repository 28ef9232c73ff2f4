#pragma once

#include <filesystem>
#include <string>

namespace orvane::test {

// A fresh directory "<prefix>-XXXXXX" under the system's temporary directory,
// removed with all it holds when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "orvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` byte for byte to the file `name` (UTF-8) in the
    // directory and returns the file's path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// A file in `dir` that exists but cannot be read: on Linux a link that
// leads nowhere; on Windows a file that this object holds open with no
// sharing allowed (Wine has no such links), until it goes.
class UnreadableFile {
public:
    UnreadableFile(const std::filesystem::path& dir, const std::string& name);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;  // Windows: the HANDLE that locks the file
};

// The whole content of a file, byte for byte; the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane::test
