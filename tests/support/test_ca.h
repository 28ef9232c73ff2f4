#pragma once

#include <string>

#include "temp_dir.h"

namespace orvane::test {

// A certificate authority made for one test run, with a server certificate
// for "localhost" and 127.0.0.1 signed by it. Files are made with the openssl
// command in a fresh temporary directory, removed when the object goes.
class TestCa {
public:
    TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& dir() const { return dir_; }
    std::string ca_cert() const { return dir_ + "/ca.pem"; }
    std::string server_cert() const { return dir_ + "/server.pem"; }
    std::string server_key() const { return dir_ + "/server.key"; }
    // A second, unrelated CA and a server certificate signed by it, for
    // "the certificate does not verify" cases.
    std::string untrusted_cert() const { return dir_ + "/untrusted.pem"; }
    std::string untrusted_key() const { return dir_ + "/untrusted.key"; }

private:
    TempDir files_{"orvane-ca"};
    std::string dir_ = files_.path().string();
};

// Sets SSL_CERT_FILE to `path` for the object's life, restoring the old value after.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& path);
    ~ScopedCertFile();

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace orvane::test
