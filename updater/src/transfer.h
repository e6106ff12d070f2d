#pragma once
// HTTPS downloads with libcurl: the chain and host name verified, no redirects,
// https only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vexlo::updater {

struct TransferOptions {
  std::string ca_file;  // trust roots instead of the system's; empty: the system's
  long timeout_seconds = 600;
};

struct TransferObserver {
  std::function<void(std::uint64_t)> expected_length;  // from Content-Length, once known
  std::function<void(std::uint64_t)> received;         // each chunk's length
  const std::atomic<bool>* cancelled = nullptr;
};

// Throws std::runtime_error with a user-facing message on any failure.
std::string fetch_text(const std::string& url, const TransferOptions& options, std::size_t max_bytes);
void fetch_file(const std::string& url, const TransferOptions& options, const std::filesystem::path& destination,
                std::uint64_t max_bytes, const TransferObserver& observer);

}  // namespace vexlo::updater
