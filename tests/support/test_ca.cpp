/*
 * Makes short-lived TLS certificates with the openssl command and points SSL_CERT_FILE at a chosen
 * file. TestCa's constructor writes the extension file first, then each CA before the server
 * certificate it signs, since signing reads the CA's certificate and key. Both server certificates
 * carry the same names, so a test can vary the issuer alone.
 */
#include "test_ca.h"

#include "peer_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvane::test {
namespace {

constexpr const char* OPENSSL = "/usr/bin/openssl";

void make_ca(const std::string& dir, const std::string& name) {
    run_to_end({OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=" + name, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

void make_server(const std::string& dir, const std::string& ca, const std::string& out) {
    run_to_end({OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                dir + "/" + out + ".key", "-out", dir + "/" + out + ".csr"});
    // The request carries only the subject; the host name and address that clients check come in
    // here from server.ext.
    run_to_end({OPENSSL, "x509", "-req", "-in", dir + "/" + out + ".csr", "-CA", dir + "/" + ca + ".pem",
                "-CAkey", dir + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-extfile",
                dir + "/server.ext", "-out", dir + "/" + out + ".pem"});
}

}  // namespace

TestCa::TestCa() {
    {
        // The inner block closes the stream, so the extensions are written out before openssl
        // reads them.
        std::ofstream ext(dir_ + "/server.ext");
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "basicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    make_ca(dir_, "ca");
    make_server(dir_, "ca", "server");
    make_ca(dir_, "other-ca");
    make_server(dir_, "other-ca", "untrusted");
    for (const auto& file : {ca_cert(), server_cert(), server_key(), untrusted_cert(), untrusted_key()}) {
        if (!std::filesystem::exists(file)) {
            throw std::runtime_error("openssl made no " + file);
        }
    }
}

ScopedCertFile::ScopedCertFile(const std::string& path) {
    // had_old_ tells a variable set to empty from an unset one; old_ copies the value because
    // setenv may invalidate the pointer.
    if (const char* old = std::getenv("SSL_CERT_FILE")) {
        had_old_ = true;
        old_ = old;
    }
    setenv("SSL_CERT_FILE", path.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
    if (had_old_) {
        setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

}  // namespace orvane::test
