// TLS through OpenSSL: TLS 1.2 and 1.3 only, and in TLS 1.2 only suites with
// forward secrecy and authenticated encryption (no CBC, no RSA key exchange).
#include "http_os.h"

#include <stdexcept>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace tkraid::http {

namespace {

constexpr const char *kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

} // namespace

bool TlsAvailable() {
    return true;
}

// Builds one server context from the PEM files and returns a starter that opens a TLS session on
// each accepted socket. The starter keeps a reference to core, so core must outlive it.
std::function<void(Tcp::socket)> MakeTlsStarter(Server::Core &core, const std::string &certFile,
                                                const std::string &keyFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    try {
        context->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                             asio::ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        // This list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting.
        // The call fails only when no named suite is usable.
        if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers) != 1) {
            throw std::runtime_error("no cipher suite left");
        }
        context->use_certificate_chain_file(certFile);
        // The certificate must be loaded first: OpenSSL then checks the key against it and a
        // mismatched pair fails here.
        context->use_private_key_file(keyFile, asio::ssl::context::pem);
    } catch (const std::exception &) {
        // Each exception above, the cipher one included, ends as this message naming both files.
        throw std::runtime_error(
            fmt::format("cannot use the certificate {} with the key {}.", certFile, keyFile));
    }
    core.tlsContext = context;
    // The captured shared pointer keeps the context alive as long as the starter exists.
    return [&core, context](Tcp::socket socket) {
        StartSession<beast::ssl_stream<beast::tcp_stream>>(core, std::move(socket), *context);
    };
}

} // namespace tkraid::http
