/*
 * Builds throwaway X.509 certificates with OpenSSL and answers HTTPS requests from coroutines on
 * one background thread. An authority signs its own certificate first, then uses that key to sign
 * each identity it issues; a server loads such an identity and the client trusts the authority's
 * file. Accepted connections each get a coroutine that reads a request, records it, asks the
 * handler for a reply and sends that reply whole, byte by byte or not at all. The test thread and
 * the server thread share the request log, which a mutex guards.
 */
#include "tls_stub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vexlo::market::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The issuer supplies key identifiers and the subject supplies its public key, so both
// certificates must already hold what the value refers to: "keyid:always" copies the issuer's
// subject key identifier. X509_add_ext stores a copy, which leaves the local extension to be freed
// here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, because the signature must cover the extensions that the
// caller adds afterwards. A null issuer makes the certificate name itself as issuer, as the
// authority's does.
CertPtr make_cert(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                  long serial) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "new");
  // The field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make a new
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and can be loaded without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

struct TestAuthority::Key {
  KeyPtr key;
  CertPtr cert;
  // Serial 1 is the authority's own, so issued certificates get 2, 3 and so on, distinct under one
  // issuer name. It is mutable because issue() is const.
  mutable long serial = 2;
};

TestAuthority::TestAuthority(const std::string& name) : key_(std::make_unique<Key>()), name_(name) {
  key_->key.reset(EVP_EC_gen("P-256"));
  check(key_->key != nullptr, "key");
  key_->cert = make_cert(key_->key.get(), name, nullptr, key_->key.get(), 1);
  X509* cert = key_->cert.get();
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key_->key.get(), EVP_sha256()) > 0, "sign");
  ca_ = {pem_of(cert), pem_of(key_->key.get())};
}

// Defined here, where Key is complete, as the unique_ptr needs that to delete it.
TestAuthority::~TestAuthority() = default;

Pem TestAuthority::issue(const std::string& alt_names) const {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr cert = make_cert(key.get(), "loopback", key_->cert.get(), key_->key.get(), key_->serial++);
  add_extension(cert.get(), key_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), key_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), key_->cert.get(), NID_subject_alt_name, alt_names);
  add_extension(cert.get(), key_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), key_->key.get(), EVP_sha256()) > 0, "sign");
  return {pem_of(cert.get()), pem_of(key.get())};
}

std::string TestAuthority::write_certificate(const std::filesystem::path& dir) const {
  const auto file = dir / (name_ + ".pem");
  // The temporary stream closes at the end of the statement, so the contents are flushed before
  // the path is returned. The private key is not written.
  std::ofstream(file) << ca_.certificate;
  return file.string();
}

struct TlsStub::Impl {
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Handler handler;
  std::function<long long()> stamp;
  mutable std::mutex guard;
  std::vector<StubRequest> requests;
  std::atomic<int>* connections = nullptr;

  asio::awaitable<void> serve(tcp::socket socket, int connection) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the client refused the certificate
    // Lives across requests, since a read may pull in bytes that belong to the next request on the
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      StubRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.host = std::string(req[http::field::host]);
      seen.content_type = std::string(req[http::field::content_type]);
      for (const auto& field : req) seen.headers.emplace_back(field.name_string(), field.value());
      seen.body = req.body();
      seen.connection = connection;
      seen.arrival = std::chrono::steady_clock::now();
      if (stamp) seen.stamp = stamp();
      // The position in the log across all connections, starting at 0; the handler receives it and
      // the reply time is stored through it.
      int index = 0;
      {
        std::lock_guard lock(guard);
        index = static_cast<int>(requests.size());
        requests.push_back(seen);
      }
      StubReply reply = handler(seen, index);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Checked after the delay, so a reply can wait and then drop. The TCP socket closes beneath
      // TLS, without a closing TLS message.
      if (reply.drop) {
        beast::get_lowest_layer(stream).socket().close(ec);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, "application/json");
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      {
        std::lock_guard lock(guard);
        // Looked up by index because another connection may have grown the vector during the
        // delay. It is stamped before writing, so a client that holds the response finds the time
        // already recorded; a dropped request keeps the default value.
        requests[static_cast<std::size_t>(index)].replied = std::chrono::steady_clock::now();
      }
      if (reply.trickle.count() > 0) {
        // The head goes out alone with the full Content-Length, so the client keeps waiting for
        // the rest. Each byte follows one interval: 40 bytes at 250 ms take about 10 s. A failed
        // write, such as after the client leaves, ends the loop, and the connection closes
        // afterwards even if keep-alive was asked for.
        http::response_serializer<http::string_body> head(res);
        co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
        for (std::size_t at = 0; !ec && at < reply.body.size(); ++at) {
          asio::steady_timer timer(io, reply.trickle);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          co_await asio::async_write(stream, asio::buffer(reply.body.data() + at, 1),
                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (int connection = 0;; ++connection) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counted before the handshake, so connections that fail TLS are included.
      connections->fetch_add(1);
      asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
  }
};

TlsStub::TlsStub(const Pem& identity, Handler handler, std::function<long long()> stamp)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->stamp = std::move(stamp);
  impl_->connections = &connections_;
  impl_->tls.use_certificate_chain(asio::buffer(identity.certificate));
  impl_->tls.use_private_key(asio::buffer(identity.key), ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after bind. All of the setup
  // precedes the thread start, so the server thread sees it without locking.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

// Stopping abandons replies still being delayed or trickled instead of waiting for them. The join
// must finish before the members go, because the server thread increments connections_ through a
// raw pointer.
TlsStub::~TlsStub() {
  impl_->io.stop();
  thread_.join();
}

// Returns a copy made under the lock, so the caller can read it while the server keeps appending.
std::vector<StubRequest> TlsStub::requests() const {
  std::lock_guard lock(impl_->guard);
  return impl_->requests;
}

}  // namespace vexlo::market::net::testing
