#include "orvane/system_trust.h"

#include <cstdlib>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace orvane::tls {
namespace {

#ifdef _WIN32
bool env_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Adds the certificates of the ROOT system store to `store`; returns how many
// were added. Certificates OpenSSL cannot read are passed over.
int add_root_store(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) {
        return 0;
    }
    int added = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) {
            continue;
        }
        // A certificate that is already there (in both stores) is no failure.
        if (X509_STORE_add_cert(store, x509) == 1) {
            ++added;
        }
        X509_free(x509);
    }
    CertCloseStore(system, 0);
    return added;
}
#endif

}  // namespace

bool use_system_trust(ssl_ctx_st* ctx) {
#ifdef _WIN32
    if (!env_set("SSL_CERT_FILE") && !env_set("SSL_CERT_DIR")) {
        return add_root_store(SSL_CTX_get_cert_store(ctx)) > 0;
    }
#endif
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

}  // namespace orvane::tls
