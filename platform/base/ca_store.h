#pragma once

#include "platform/base/result.h"

struct x509_store_st;

namespace velmora::platform {

// The certificate authorities every TLS connection trusts: SSL_CERT_FILE and SSL_CERT_DIR when
// set (so a private CA can be trusted), else the system's. Loaded once and shared, because each
// copy of the system bundle costs about 2 MB; OpenSSL's store is safe for concurrent lookups.
// The store lives for the whole process. Safe to call from several threads.
Result<x509_store_st*> SharedCaStore();

} // namespace velmora::platform
