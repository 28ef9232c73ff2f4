#pragma once

struct ssl_ctx_st;

namespace orvane::tls {

// Gives an OpenSSL context the system's trusted roots for verifying servers.
// SSL_CERT_FILE and SSL_CERT_DIR, when set, replace them: OpenSSL's own
// defaults are used then. Otherwise, on Linux, OpenSSL's defaults (the
// system's bundle); on Windows, the certificates of the Windows ROOT store
// (the machine's and the user's). Returns false when nothing could be loaded.
bool use_system_trust(ssl_ctx_st* ctx);

}  // namespace orvane::tls
