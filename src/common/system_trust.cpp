#include "orvane/system_trust.h"

#include <cstdlib>
#include <initializer_list>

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

// Adds the certificates of the ROOT store at `location` to `store`; returns
// how many were added. Certificates OpenSSL cannot read are passed over.
int add_root_store(X509_STORE* store, DWORD location) {
    HCERTSTORE system = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                      L"ROOT");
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
        // A certificate that is in both stores is added once.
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
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
            added += add_root_store(store, location);
        }
        return added > 0;
    }
#endif
    return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

}  // namespace orvane::tls
