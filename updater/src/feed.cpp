/*
 * Turns a fetched feed body into the one update to offer. parse_signed_feed checks the signature
 * line against the raw bytes below it and only then lets parse_feed_document read the JSON;
 * select_update picks the newest item by comparing versions part by part as numbers. Errors in the
 * feed are thrown as std::runtime_error, while items that merely do not apply are passed over. The
 * functions keep no state.
 */
#include "feed.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vexlo::updater {
namespace {

// The parts are views into v and must not outlive it. Empty parts are kept so that the caller can
// reject them: "1..2" gives "1", "" and "2", and "1." gives "1" and "".
std::vector<std::string_view> split_version(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares two digit runs by value, without a size limit.
int compare_number(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, and runs of equal length compare as
  // text. "010" against "9" becomes "10" against "9" and gives 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Counts digits and dots together.
constexpr std::size_t MAX_VERSION_CHARS = 64;

// Unlike the manifest's text_key, this treats null as an absent field.
std::string text_field(const nlohmann::json& item, const char* key, bool required) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) {
    if (required) throw std::runtime_error(std::string("Update feed item lacks ") + key);
    return {};
  }
  if (!it->is_string()) throw std::runtime_error(std::string("Update feed item has a malformed ") + key);
  return it->get<std::string>();
}

}  // namespace

bool is_numeric_version(std::string_view version) {
  if (version.empty() || version.size() > MAX_VERSION_CHARS) return false;
  for (auto part : split_version(version)) {
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

// Missing parts count as 0, so 1.2 equals 1.2.0, and 1.10 is above 1.9 because 10 is above 9.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  if (!is_numeric_version(a) || !is_numeric_version(b)) return std::nullopt;
  auto pa = split_version(a), pb = split_version(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
    if (int c = compare_number(x, y); c != 0) return c;
  }
  return 0;
}

std::vector<FeedItem> parse_signed_feed(std::string_view body, const PublicKey& key) {
  auto newline = body.find('\n');
  if (newline == std::string_view::npos) throw std::runtime_error("The update feed is not signed");
  std::string_view signature = body.substr(0, newline);
  // Allows a CRLF ending on the signature line only. The document's bytes stay untouched, since
  // changing even a line ending there would break the signature.
  if (!signature.empty() && signature.back() == '\r') signature.remove_suffix(1);
  std::string_view document = body.substr(newline + 1);
  if (!verify_signature(key, document, signature))
    throw std::runtime_error("The update feed's signature is not valid");
  return parse_feed_document(document);
}

std::vector<FeedItem> parse_feed_document(std::string_view document) {
  nlohmann::json feed = nlohmann::json::parse(document, nullptr, false);
  if (!feed.is_object() || !feed.contains("items") || !feed["items"].is_array())
    throw std::runtime_error("The update feed is malformed");
  std::vector<FeedItem> items;
  for (const auto& entry : feed["items"]) {
    // One malformed entry rejects the whole feed; entries are not skipped for bad structure.
    if (!entry.is_object()) throw std::runtime_error("The update feed is malformed");
    FeedItem item;
    item.version = text_field(entry, "version", true);
    item.display_version = text_field(entry, "displayVersion", false);
    item.channel = text_field(entry, "channel", false);
    item.url = text_field(entry, "url", true);
    item.signature = text_field(entry, "signature", true);
    item.notes = text_field(entry, "notes", false);
    auto length = entry.find("length");
    // Negative, fractional and quoted lengths all fail here, because the parser marks only
    // non-negative integers as unsigned.
    if (length == entry.end() || !length->is_number_unsigned())
      throw std::runtime_error("Update feed item has a malformed length");
    item.length = length->get<std::uint64_t>();
    // Comes after the field checks, so an item with a version such as "2.0-beta" is dropped
    // quietly only if its other fields are well formed.
    if (!is_numeric_version(item.version)) continue;  // not ours to offer
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<FeedItem> select_update(const std::vector<FeedItem>& items, std::string_view running_version,
                                      const std::set<std::string>& allowed_channels) {
  // Points into items, which does not change during the loop; the winner is copied on return.
  const FeedItem* best = nullptr;
  for (const auto& item : items) {
    if (!item.channel.empty() && !allowed_channels.count(item.channel)) continue;
    auto newer = compare_versions(item.version, running_version);
    // Also skips everything when the running version is not numeric, as the comparison then has no
    // value.
    if (!newer || *newer <= 0) continue;
    // Strictly greater, so the first of two equal versions wins. With 1.2 running and items 1.3,
    // 1.10 and 1.9, best moves from 1.3 to 1.10 and stays there.
    if (!best || compare_versions(item.version, best->version).value_or(0) > 0) best = &item;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace vexlo::updater
