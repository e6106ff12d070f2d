#pragma once
// The running SHA-256 over a list's canonical text "[e0,e1,...]": each entry is
// hashed once when it is appended, and the digest of the whole list is a copy
// of the state finished with "]", so a digest costs nothing per earlier entry.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/sha256.h"

namespace vexlo::replay::order_sim {

class RunningListDigest {
 public:
  RunningListDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw RuntimeFailure("SHA-256 unavailable");
    update("[");
  }
  RunningListDigest(const RunningListDigest& other) : ctx_(EVP_MD_CTX_new()), entries_(other.entries_) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw RuntimeFailure("SHA-256 unavailable");
  }
  RunningListDigest& operator=(const RunningListDigest& other) {
    if (this != &other) {
      RunningListDigest copy(other);
      std::swap(ctx_, copy.ctx_);
      entries_ = other.entries_;
    }
    return *this;
  }

  void append(std::string_view canonical_entry) {
    if (entries_ > 0) update(",");
    update(canonical_entry);
    ++entries_;
  }

  std::string hex() const {
    RunningListDigest copy(*this);
    copy.update("]");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(copy.ctx_.get(), out, &size) != 1) throw RuntimeFailure("SHA-256 failed");
    return to_hex(out, size);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
  };

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw RuntimeFailure("SHA-256 failed");
  }

  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  std::size_t entries_ = 0;
};

}  // namespace vexlo::replay::order_sim
