#pragma once

// The POSIX file calls of the outbox, the run body and the run sender, on
// Windows: the CRT's descriptors opened from UTF-16 paths (std::filesystem's
// native form on Windows), binary and not inherited. Included instead of the
// POSIX headers on Windows only.
#ifndef _WIN32
#error "win_posix.h is for Windows builds"
#endif

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>

#ifndef O_CLOEXEC
#define O_CLOEXEC O_NOINHERIT
#endif

#define AT_FDCWD (-100)
#define RENAME_NOREPLACE 1

namespace orvane::win_posix {

inline int fail_with_last_error() {
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: errno = EEXIST; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
    }
    return -1;
}

inline int move_file(const wchar_t* from, const wchar_t* to, DWORD flags) {
    // Write-through: the rename is on disk when the call returns, which is
    // what the folder sync does on Linux.
    return MoveFileExW(from, to, flags | MOVEFILE_WRITE_THROUGH) ? 0 : fail_with_last_error();
}

// The handle of `fd` and the position `offset` for a positioned ReadFile or
// WriteFile; INVALID_HANDLE_VALUE (errno EBADF) for a bad descriptor.
inline HANDLE handle_at(int fd, off_t offset, OVERLAPPED& at) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
    }
    at = {};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return handle;
}

// At most 1 GiB per call, as a short read or write allows.
inline DWORD chunk(size_t size) { return size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size); }

}  // namespace orvane::win_posix

inline int open(const wchar_t* path, int flags, int mode = 0) {
    return ::_wopen(path, flags | O_BINARY | O_NOINHERIT, mode != 0 ? (_S_IREAD | _S_IWRITE) : 0);
}

inline int mkdir(const wchar_t* path, int) { return ::_wmkdir(path); }

inline int unlink(const wchar_t* path) { return ::_wunlink(path); }

inline int chmod(const wchar_t*, int) { return 0; }

inline int geteuid() { return 0; }

inline int stat(const wchar_t* path, struct stat* info) {
    struct _stat64 wide {};
    if (::_wstat64(path, &wide) != 0) {
        return -1;
    }
    *info = {};
    info->st_mode = wide.st_mode;
    info->st_size = static_cast<decltype(info->st_size)>(wide.st_size);
    info->st_mtime = wide.st_mtime;
    return 0;
}

// POSIX rename replaces the target; Windows' plain rename refuses.
inline int rename(const wchar_t* from, const wchar_t* to) {
    return orvane::win_posix::move_file(from, to, MOVEFILE_REPLACE_EXISTING);
}

inline int renameat2(int, const wchar_t* from, int, const wchar_t* to, unsigned) {
    return orvane::win_posix::move_file(from, to, 0);
}

inline int fsync(int fd) { return ::_commit(fd); }

inline ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    OVERLAPPED at;
    const HANDLE handle = orvane::win_posix::handle_at(fd, offset, at);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD got = 0;
    if (!ReadFile(handle, buffer, orvane::win_posix::chunk(size), &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        return orvane::win_posix::fail_with_last_error();
    }
    return static_cast<ssize_t>(got);
}

inline ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    OVERLAPPED at;
    const HANDLE handle = orvane::win_posix::handle_at(fd, offset, at);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    DWORD put = 0;
    if (!WriteFile(handle, buffer, orvane::win_posix::chunk(size), &put, &at)) {
        return orvane::win_posix::fail_with_last_error();
    }
    return static_cast<ssize_t>(put);
}

// Only the existence check (signal 0) is used: whether process `pid` runs.
inline int kill(pid_t pid, int) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            errno = ESRCH;
            return -1;
        }
        return 0;  // it runs, under another user
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    if (ended) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}
