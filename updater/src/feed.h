#pragma once
// The signed update feed: a first line with the base64 Ed25519 signature of
// everything after that line, then the JSON document it signs.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "signing.h"

namespace vexlo::updater {

struct FeedItem {
  std::string version;          // digits and dots, compared numerically
  std::string display_version;  // may be empty
  std::string channel;          // empty: the default channel
  std::string url;
  std::uint64_t length = 0;
  std::string signature;        // base64 Ed25519 signature of the archive
  std::string notes;            // release notes, plain text
};

struct FeedError {
  std::string message;
};

// -1, 0 or 1; nullopt when either is not a numeric version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
bool is_numeric_version(std::string_view version);

// The document after its signature held. Throws std::runtime_error.
std::vector<FeedItem> parse_feed_document(std::string_view document);

// Verifies, then parses. A bad signature or a malformed document is an error.
std::vector<FeedItem> parse_signed_feed(std::string_view body, const PublicKey& key);

// The newest item above the running version among the default channel's items
// and those of the allowed channels.
std::optional<FeedItem> select_update(const std::vector<FeedItem>& items, std::string_view running_version,
                                      const std::set<std::string>& allowed_channels);

}  // namespace vexlo::updater
