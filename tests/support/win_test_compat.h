#pragma once

// What the tests take from POSIX and MinGW's C library lacks; included in
// every test source of the Windows build (see tests/support/CMakeLists.txt).
#ifdef _WIN32

#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

inline char* mkdtemp(char* pattern) {
    const std::size_t size = std::strlen(pattern) + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char* base = pattern + size - 7;  // the "XXXXXX"
        for (int i = 0; i < 6; ++i) {
            base[i] = 'X';
        }
        if (_mktemp_s(pattern, size) != 0) {
            return nullptr;
        }
        if (_mkdir(pattern) == 0) {
            return pattern;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

#endif
