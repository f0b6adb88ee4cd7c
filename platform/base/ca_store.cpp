#include "platform/base/ca_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace velmora::platform {
namespace {

std::string openSslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = {0};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? what + ": " + text : what;
}

Result<X509_STORE*> loadStore() {
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return Error::Fail(openSslError("cannot create a certificate store"));
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    bool haveFile = file && *file;
    bool haveDir = dir && *dir;
    Error error;
    if (haveFile && X509_STORE_load_file(store, file) != 1) {
        error = Error::Fail(openSslError(std::string("loading SSL_CERT_FILE ") + file));
    } else if (haveDir && X509_STORE_load_path(store, dir) != 1) {
        error = Error::Fail(openSslError(std::string("using SSL_CERT_DIR ") + dir));
    } else if (!haveFile && !haveDir && X509_STORE_set_default_paths(store) != 1) {
        error = Error::Fail(openSslError("loading the system certificate store"));
    }
    if (error) {
        X509_STORE_free(store);
        return error;
    }
    return store;
}

} // namespace

Result<x509_store_st*> SharedCaStore() {
    static const Result<X509_STORE*> store = loadStore();
    return store;
}

} // namespace velmora::platform
