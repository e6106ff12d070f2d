/*
 * Answers a reference query by reading the packaged files, joining catalogue entries, guides,
 * skill entries and examples into one list, filtering it by language version, searching it and
 * returning one page. The joined list holds pointers into Json arrays local to the call, so those
 * arrays must not change once collection has started. Damaged input ends the call through
 * package_damaged, so no partial reply is returned. The standing prompt takes a separate path: it
 * joins fixed texts with the style context and keeps the result for the life of the process.
 */
#include "agent/reference/reference.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/errors.h"
#include "agent/reference/alert_skill.h"
#include "agent/reference/packaged.h"
#include "agent/reference/reference_texts.h"
#include "agent/reference/style_skill.h"
#include "common/sha256.h"
#include "common/text.h"
#include "oxle/check/documentation.h"
#include "research/alerts/definitions.h"

namespace vexlo::agent {
namespace {

constexpr const char* SOURCE = "packaged editor reference and verified examples";

// The validated parts of the catalogue document. The raw bytes are kept beside them because the
// reply's digests are taken over the file as read, not over JSON written out again.
struct Catalogue {
  std::string bytes;
  Json entries;  // reference entries, each with id, title and category
  Json guides;
  Json aliases;  // case-folded query -> the query to search instead
  Json content_sha256;
  Json functions;
};

bool text_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string();
}

bool is_hex64(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Later code takes id and title as strings without testing them again, so each catalogue entry and
// guide has to pass here first.
bool reference_entry(const Json& entry) {
  return entry.is_object() && text_member(entry, "id") && text_member(entry, "title") &&
         text_member(entry, "category");
}

Catalogue read_catalogue(const std::filesystem::path& root) {
  Catalogue out;
  out.bytes = read_packaged(root, CATALOGUE_PATH, oxle::DOCUMENTATION_MAX_BYTES);
  Json document;
  try {
    document = parse_json(out.bytes);
  } catch (const std::exception&) {
    package_damaged();
  }
  if (!document.is_object()) package_damaged();
  const auto entries = document.find("entries");
  if (entries == document.end() || !entries->is_array()) package_damaged();
  out.entries = Json::array();
  for (const Json& raw : *entries) {
    if (!reference_entry(raw)) package_damaged();
    out.entries.push_back(raw);
  }
  // Guides and topic aliases are optional: absent, they stay an empty array and an empty object.
  // Present with the wrong type, they are refused just as a missing entries array is.
  out.guides = Json::array();
  if (const auto guides = document.find("guides"); guides != document.end()) {
    if (!guides->is_array()) package_damaged();
    for (const Json& guide : *guides) {
      if (!reference_entry(guide)) package_damaged();
      out.guides.push_back(guide);
    }
  }
  out.aliases = Json::object();
  if (const auto aliases = document.find("topicAliases"); aliases != document.end()) {
    if (!aliases->is_object()) package_damaged();
    // The search takes an alias target as a string without a further test, so one bad target
    // refuses the whole catalogue here.
    for (auto it = aliases->begin(); it != aliases->end(); ++it)
      if (!it->is_string()) package_damaged();
    out.aliases = *aliases;
  }
  const auto content = document.find("documentationSha256");
  const auto functions = document.find("functions");
  if (content == document.end() || !is_hex64(*content)) package_damaged();
  if (functions == document.end() || !functions->is_number_integer()) package_damaged();
  out.content_sha256 = *content;
  out.functions = *functions;
  return out;
}

Json example_entry(const char* id, const char* title, Json body, const std::string& code) {
  return Json{{"id", id},
              {"title", title},
              {"category", "Examples"},
              {"versions", Json::array({"2"})},
              {"body", std::move(body)},
              {"code", code}};
}

Json paragraphs(std::span<const std::string_view> texts) {
  Json out = Json::array();
  for (const auto text : texts) out.push_back(text);
  return out;
}

// An entry without versions belongs to every language version; one whose versions member is not an
// array belongs to none. Items may be text or integers: for version 2 both "2" and 2 match, while
// "2.0" does not.
bool in_version(const Json& entry, std::int64_t version) {
  const auto versions = entry.find("versions");
  if (versions == entry.end()) return true;
  if (!versions->is_array()) return false;
  const std::string wanted = std::to_string(version);
  return std::any_of(versions->begin(), versions->end(), [&](const Json& item) {
    return (item.is_string() && item.get_ref<const std::string&>() == wanted) ||
           (item.is_number_integer() && item.get<std::int64_t>() == version);
  });
}

std::string folded(const Json& entry, const char* key) {
  return text::fold_case(entry.at(key).get_ref<const std::string&>());
}

// The short form used for browsing. It leaves out body and code, and carries a signature only
// where the entry has one.
Json listed(const Json& entry) {
  Json out = Json::object();
  for (const char* key : {"id", "title", "category", "signature"})
    if (const auto it = entry.find(key); it != entry.end()) out[key] = *it;
  return out;
}

// A missing or non-integer value takes the fallback without an error; range limits are left to the
// caller.
std::int64_t integer_argument(const Json& arguments, const char* key, std::int64_t fallback) {
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

Json oxle_reference(const Json& arguments, const ReferenceSources& sources) {
  // The pointer is null by default in ReferenceSources and is dereferenced below, so an absent
  // style skill gets the same refusal as a damaged file.
  if (sources.style == nullptr) package_damaged();
  const std::string query =
      arguments.contains("query") && arguments["query"].is_string() ? arguments["query"].get<std::string>() : "";
  // The argument model bounds both; never index before the first match.
  const std::int64_t offset = std::max<std::int64_t>(0, integer_argument(arguments, "offset", 0));
  const std::int64_t limit = std::max<std::int64_t>(0, integer_argument(arguments, "limit", 5));
  const std::int64_t version = integer_argument(arguments, "version", 2);

  const Catalogue catalogue = read_catalogue(sources.root);
  const std::string supertrend = read_packaged(sources.root, SUPERTREND_PATH);
  const std::string risk_pilot = read_packaged(sources.root, RISK_PILOT_PATH);
  const SkillReference style = style_reference(sources.root, *sources.style);
  const SkillReference alerts = alert_reference(sources.root);
  Json manifest;
  Json capability;
  try {
    manifest = oxle::catalog_contract(Json(version), sources.alerts);
    capability = oxle::capability_identity(Json(version), sources.alerts);
  } catch (const ActionError&) {
    // Passes an ActionError on with its own message. It has to stand before the general handler,
    // which replaces what it catches with the package refusal.
    throw;
  } catch (const std::exception&) {
    // The engine identity and the alert document are packaged metadata too.
    package_damaged();
  }

  // 1-2. The fixed guides join the catalogue's; a guide whose id an entry
  // already uses is listed as "guide-" + id.
  const Json fixed_guides = Json::array(
      {Json{{"id", "pine-port-compatibility"},
            {"title", "Pine conversion compatibility and qualification"},
            {"category", "Guides"},
            {"versions", Json::array({"2"})},
            {"body", paragraphs(texts::PINE_GUIDE)}},
       Json{{"id", "oxle-capabilities"},
            {"title", "Oxle capabilities and qualification boundaries"},
            {"category", "Guides"},
            {"versions", Json::array({"1", "2"})},
            {"body", Json::array({texts::CAPABILITY_GUIDE})},
            {"manifest", manifest}}});
  std::vector<std::string> entry_ids;
  for (const Json& entry : catalogue.entries) entry_ids.push_back(entry["id"].get<std::string>());
  Json guides = catalogue.guides;
  // Copies are appended, so the renaming below leaves fixed_guides with its original ids; that
  // unrenamed form is what the identity hash takes in later.
  for (const Json& guide : fixed_guides) guides.push_back(guide);
  // Only catalogue entry ids count as taken. If the catalogue has an entry "oxle-capabilities",
  // the fixed guide of that id is listed as "guide-oxle-capabilities" and both stay reachable.
  for (Json& guide : guides) {
    const std::string id = guide["id"].get<std::string>();
    if (std::find(entry_ids.begin(), entry_ids.end(), id) != entry_ids.end()) guide["id"] = "guide-" + id;
  }

  // 3. Assembly order, then the requested version only.
  std::vector<const Json*> all;
  // These are pointers, not copies. The arrays behind them live until the function returns, and
  // guides has its final size and ids by now. Adding to one of them after this point could move
  // its elements and leave pointers dangling.
  for (const Json& entry : catalogue.entries) all.push_back(&entry);
  for (const Json& guide : guides) all.push_back(&guide);
  for (const Json& entry : style.entries) all.push_back(&entry);
  for (const Json& entry : alerts.entries) all.push_back(&entry);
  const Json examples = Json::array(
      {example_entry("example-supertrend-signals", "Supertrend direction flips with optional percent exits",
                     paragraphs(texts::SUPERTREND_NOTES), supertrend),
       example_entry("example-risk-pilot", "Risk Pilot Pine historical strategy port",
                     Json::array({texts::RISK_PILOT_NOTE}), risk_pilot)});
  for (const Json& entry : examples) all.push_back(&entry);
  std::vector<const Json*> entries;
  std::copy_if(all.begin(), all.end(), std::back_inserter(entries),
               [&](const Json* entry) { return in_version(*entry, version); });

  // Search.
  std::string needle = text::fold_case(text::trim(query));
  if (const auto alias = catalogue.aliases.find(needle); alias != catalogue.aliases.end())
    needle = text::fold_case(alias->get_ref<const std::string&>());
  Json matches = Json::array();
  // An empty needle lists every entry of the version in assembly order and in short form, whereas
  // a search returns whole entries.
  if (needle.empty()) {
    for (const Json* entry : entries) matches.push_back(listed(*entry));
  } else {
    struct Match {
      int score;
      std::string id;
      const Json* entry;
    };
    std::vector<Match> found;
    JsonWriteOptions whole;
    whole.spaced = true;
    for (const Json* entry : entries) {
      std::string id = folded(*entry, "id");
      const std::string title = folded(*entry, "title");
      // Lower is better: 0 for the exact id, 1 for a hit within title or id, 2 for a hit anywhere
      // else in the serialised entry; no hit drops the entry. For "ema", an id "ema" scores 0,
      // "reference-ema-cross" scores 1 and an entry that mentions it only in its body scores 2.
      // Serialised text includes member names, so the query "title" finds every entry.
      int score = 2;
      if (needle == id) {
        score = 0;
      } else if (title.find(needle) != std::string::npos || id.find(needle) != std::string::npos) {
        score = 1;
      } else if (text::fold_case(write_json(*entry, whole)).find(needle) == std::string::npos) {
        continue;
      }
      found.push_back({score, std::move(id), entry});
    }
    // Within one score the folded ids decide. Equal ids keep their assembly order, so a catalogue
    // entry precedes a skill entry or example of the same id, and successive pages over unchanged
    // files fit together.
    std::stable_sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
      return a.score != b.score ? a.score < b.score : a.id < b.id;
    });
    for (const Match& match : found) matches.push_back(*match.entry);
  }
  const std::int64_t total = static_cast<std::int64_t>(matches.size());
  Json page = Json::array();
  // With 12 matches and limit 5, offset 5 takes indexes 5 to 9 and offset 10 takes 10 and 11. An
  // offset at or past total gives an empty page.
  for (std::int64_t i = offset; i < total && i < offset + limit; ++i)
    page.push_back(std::move(matches[static_cast<std::size_t>(i)]));

  // The reference identity binds every packaged input of this reply.
  JsonWriteOptions sorted;
  // Key order and escaping are pinned so that equal guides give equal bytes to hash.
  sorted.sort_keys = true;
  sorted.spaced = true;
  sorted.ensure_ascii = true;
  Sha256 identity;
  // The parts form one byte stream, so their order is part of the result. The fixed guides carry
  // the manifest, which is asked for by version and alert capabilities; the digest can therefore
  // differ between versions, while documentation.referenceSha256 depends on the catalogue bytes
  // alone.
  identity.update(catalogue.bytes);
  identity.update(supertrend);
  identity.update(risk_pilot);
  identity.update(write_json(fixed_guides, sorted));
  identity.update(style.identity);
  identity.update(alerts.identity);

  Json reply = Json::object();
  reply["language"] = "Oxle";
  reply["version"] = version;
  reply["source"] = SOURCE;
  reply["capabilityIdentity"] = std::move(capability);
  reply["documentation"] = Json{{"schemaVersion", 1},
                                {"referenceSha256", sha256_hex(catalogue.bytes)},
                                {"contentSha256", catalogue.content_sha256},
                                {"functionCount", catalogue.functions}};
  reply["referenceSha256"] = identity.finish_hex();
  reply["authoringSkills"] = Json::array({Json{{"id", "indicator-style"},
                                               {"name", STYLE_SKILL_NAME},
                                               {"sha256", style.identity},
                                               {"automaticFor", "indicator creation, strategy visuals and requested "
                                                                "restyling"}},
                                          Json{{"id", "alert-management"},
                                               {"name", ALERT_SKILL_NAME},
                                               {"sha256", alerts.identity},
                                               {"automaticFor", "create, inspect and modify local alerts"}}});
  // Echoes the caller's query as given, not the folded or aliased needle that was searched.
  reply["query"] = query;
  reply["total"] = total;
  reply["offset"] = offset;
  // Null tells the caller that this page reaches the end; otherwise the value is the offset for
  // the next call.
  reply["nextOffset"] = offset + limit < total ? Json(offset + limit) : Json();
  reply["entries"] = std::move(page);
  reply["guidance"] = OXLE_AUTHORING_RULES;
  return reply;
}

Json oxle_reference(const Json& arguments) {
  return oxle_reference(arguments, ReferenceSources{oxle::application_root(), &style_skill(),
                                                    research::alert_capabilities()});
}

// The line ends matter here. ALERT_AUTHORING_CONTEXT brings its own, so none is added after it.
// COMPACT_REFERENCE closes by announcing an example, so the fenced script has to follow it
// directly, and the final newline of EMA_EXAMPLE puts the closing fence on a line of its own.
std::string compose_oxle_reference(const StyleSkill& style) {
  std::string out(ALERT_AUTHORING_CONTEXT);
  out += style.authoring_context;
  out += "\n";
  out += OXLE_AUTHORING_RULES;
  out += "\n";
  out += texts::COMPACT_REFERENCE;
  out += "\n```oxle\n";
  out += EMA_EXAMPLE;
  out += "```\n";
  return out;
}

// The lock covers both the test and the composition, so concurrent first callers compose the text
// once. The string is not modified afterwards, which keeps the returned reference usable outside
// the lock. If composing throws, the optional stays empty and the next call tries again.
const std::string& oxle_reference_prompt() {
  static std::mutex guard;
  static std::optional<std::string> composed;
  std::lock_guard lock(guard);
  if (!composed) composed = compose_oxle_reference(style_skill());
  return *composed;
}

}  // namespace vexlo::agent
