/*
 * Runs one blocking HTTPS request and delivers the body to a string or a file. fetch_text() and
 * fetch_file() fill a Sink with the target and byte limit, and perform() hands it to libcurl,
 * which passes the body piece by piece to write_chunk(). The callback stops a transfer by
 * returning a short count, and perform() afterwards works out the reason and throws.
 */
#include "transfer.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

namespace vexlo::updater {
namespace {

struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool too_large = false;
  bool length_sent = false;
  CURL* curl = nullptr;
  const TransferObserver* observer = nullptr;
};

std::size_t write_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->observer && sink->observer->cancelled && sink->observer->cancelled->load()) return 0;
  // The length is asked for at the first chunk, when the headers are in, and only once; an unknown
  // length is not reported.
  if (!sink->length_sent && sink->observer && sink->observer->expected_length) {
    sink->length_sent = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      sink->observer->expected_length(std::uint64_t(length));
  }
  // Tested before anything is stored, so the target never exceeds the limit: with 900 of 1000
  // bytes taken, a chunk of 100 passes and one of 101 stops the transfer.
  if (sink->total + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->total += n;
  if (sink->text) sink->text->append(data, n);
  if (sink->file && std::fwrite(data, 1, n, sink->file) != n) return 0;
  if (sink->observer && sink->observer->received) sink->observer->received(n);
  return n;
}

void perform(const std::string& url, const TransferOptions& options, Sink& sink) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("The download could not start");
  sink.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer, not just the time without data.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  if (!options.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  // A cancel or an oversized body also reaches rc as a write error, so both are tested first to
  // give their own message.
  if (sink.observer && sink.observer->cancelled && sink.observer->cancelled->load())
    throw std::runtime_error("The download was cancelled");
  if (sink.too_large) throw std::runtime_error("The download is larger than announced");
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("The download failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Redirects end here too, as they are not followed. The body of such an answer has already gone
  // to the Sink.
  if (status != 200) throw std::runtime_error("The update server answered with status " + std::to_string(status));
}

}  // namespace

std::string fetch_text(const std::string& url, const TransferOptions& options, std::size_t max_bytes) {
  std::string text;
  Sink sink;
  sink.text = &text;
  sink.limit = max_bytes;
  perform(url, options, sink);
  return text;
}

void fetch_file(const std::string& url, const TransferOptions& options, const std::filesystem::path& destination,
                std::uint64_t max_bytes, const TransferObserver& observer) {
  // With "x" an existing file makes the open fail instead of being overwritten. If the transfer
  // throws later, the partial file stays on disk for the caller to handle.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(destination.c_str(), "wbxe"), std::fclose);
  if (!file) throw std::runtime_error("The download could not be saved");
  Sink sink;
  sink.file = file.get();
  sink.limit = max_bytes;
  sink.observer = &observer;
  perform(url, options, sink);
  // Flushed here because the deleter's fclose cannot report a failed write.
  if (std::fflush(file.get()) != 0) throw std::runtime_error("The download could not be saved");
}

}  // namespace vexlo::updater
