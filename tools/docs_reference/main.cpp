// Writes the Oxle language reference: one entry per builtin with its signature
// and behaviour texts, the authored guides with the topic aliases they claim,
// and the digest of that content which the documentation identity reports.
//
//   oxle_docs_reference <output path> <source root>
//
// The guides are the files tools/docs_reference/guides/*.md under the source
// root, in file-name order. Each opens with a front matter between two "---"
// lines ("key: value" lines: id, title, category, and optionally versions,
// aliases and code), then the body: paragraphs separated by blank lines, and at
// most one fenced script that becomes the entry's code. "code:" names a script
// under the source root instead.
//
// Each function entry carries a complete example script, taken from the files
// tools/docs_reference/examples/*.oxle. A file opens with the line
// "// examples: name ...", naming the functions it serves; the script below it
// is written for the first of them, and the example of each other name is the
// same script with the first name, as a whole word, replaced by that name. A
// function without exactly one example stops the generator.
//
// The same document is written as Markdown for people to read (docs/oxle.md):
// the language guides first, then every function, then the other guides.
//
//   oxle_docs_reference --write-markdown <docs/oxle.md> <source root>
//   oxle_docs_reference --check-markdown <docs/oxle.md> <source root>
//       exits 1, naming the first line that differs, when the file is not
//       what --write-markdown writes
//
// The same sources always give the same bytes.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/canonical.h"
#include "common/durable_file.h"
#include "common/json.h"
#include "common/text.h"
#include "oxle/capabilities.h"
#include "oxle/check/documentation.h"

namespace {

namespace fs = std::filesystem;
using vexlo::Json;

constexpr std::string_view GUIDES_DIR = "tools/docs_reference/guides";
constexpr std::string_view EXAMPLES_DIR = "tools/docs_reference/examples";
constexpr std::string_view EXAMPLES_LINE = "// examples:";
// Guides of this category describe the language itself and open the Markdown.
constexpr std::string_view LANGUAGE_CATEGORY = "Language";

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw std::runtime_error(where + ": " + why);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path.string(), "cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  if (!vexlo::text::is_valid_utf8(text)) refuse(path.string(), "is not UTF-8");
  return text;
}

bool valid_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Parameters as the editor shows them: optional ones in brackets, a variadic
// list as "...".
std::string signature_of(const Json& raw) {
  const Json& params = raw.at("params");
  const std::int64_t needed = raw.at("required").get<std::int64_t>();
  std::string out = raw.at("name").get<std::string>() + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string param = params[i].get<std::string>();
    if (i > 0) out += ", ";
    out += param == "*" ? std::string("...") : static_cast<std::int64_t>(i) < needed ? param : "[" + param + "]";
  }
  return out + ")";
}

// The language versions whose catalogue lists each builtin.
std::map<std::string, std::vector<std::string>> function_versions() {
  std::map<std::string, std::vector<std::string>> out;
  // Only the host-service part of the version-2 contract needs the alert
  // document; the function lists do not read it.
  const vexlo::oxle::AlertCapabilities no_alerts = [] { return Json::object(); };
  for (const char* version : {"1", "2"}) {
    const Json contract = vexlo::oxle::catalog_contract(Json(version), no_alerts);
    for (const char* part : {"functions", "referenceFunctions"})
      for (const auto& item : contract[part].items()) out[item.key()].push_back(version);
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    const std::string_view part = vexlo::text::trim(text.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::vector<fs::path> sorted_files(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(dir))
    if (item.is_regular_file() && item.path().extension() == extension) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The starts of the whole-word occurrences of `word` in `text`; a word is a
// run of identifier characters, so "sma" counts in "sma(" and 'sma' but not in
// "sma_fast".
std::vector<std::size_t> word_starts(std::string_view text, std::string_view word) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !identifier_char(text[at - 1])) && (end == text.size() || !identifier_char(text[end])))
      out.push_back(at);
  }
  return out;
}

std::string replace_word(std::string_view text, const std::vector<std::size_t>& starts, std::size_t length,
                         std::string_view to) {
  std::string out;
  std::size_t from = 0;
  for (const std::size_t at : starts) {
    out += text.substr(from, at - from);
    out += to;
    from = at + length;
  }
  out += text.substr(from);
  return out;
}

// Function name -> its example script.
std::map<std::string, std::string> function_examples(const fs::path& source_root, const std::set<std::string>& names) {
  std::map<std::string, std::string> out;
  for (const fs::path& file : sorted_files(source_root / EXAMPLES_DIR, ".oxle")) {
    const std::string where = file.filename().string();
    const std::string text = read_text(file);
    const std::size_t first_end = text.find('\n');
    const std::string_view first = std::string_view(text).substr(0, first_end);
    if (first_end == std::string::npos || !first.starts_with(EXAMPLES_LINE))
      refuse(where, "does not open with \"// examples: name ...\"");
    const std::vector<std::string> served = split(first.substr(EXAMPLES_LINE.size()), ' ');
    if (served.empty()) refuse(where, "names no function");
    const std::string_view script = vexlo::text::trim(std::string_view(text).substr(first_end + 1));
    const std::vector<std::size_t> starts = word_starts(script, served.front());
    if (starts.empty()) refuse(where, "never names " + served.front());
    for (const std::string& name : served) {
      if (!names.contains(name)) refuse(where, name + " is no function of the reference");
      if (!out.emplace(name, replace_word(script, starts, served.front().size(), name) + "\n").second)
        refuse(where, name + " has an example already");
    }
  }
  std::string missing;
  for (const std::string& name : names)
    if (!out.contains(name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) refuse(std::string(EXAMPLES_DIR), "no example for " + missing);
  return out;
}

Json function_entries(const fs::path& source_root) {
  const Json reference = vexlo::oxle::documentation_reference();
  const auto versions = function_versions();
  std::set<std::string> names;
  for (const Json& raw : reference.at("entries")) names.insert(raw.at("name").get<std::string>());
  const auto examples = function_examples(source_root, names);
  Json entries = Json::array();
  for (const Json& raw : reference.at("entries")) {
    const std::string name = raw.at("name").get<std::string>();
    Json entry = Json::object();
    entry["id"] = name;
    entry["title"] = name;
    entry["category"] = "Functions";
    entry["signature"] = signature_of(raw);
    const auto listed = versions.find(name);
    if (listed == versions.end()) refuse(name, "is in no language version's catalogue");
    // Absent means both versions.
    if (listed->second.size() == 1) entry["versions"] = Json::array({listed->second.front()});
    for (const char* key : {"params", "required", "warmup", "missing", "cost"}) entry[key] = raw.at(key);
    entry["example"] = examples.at(name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct Guide {
  Json entry;
  std::vector<std::string> aliases;  // case-folded queries that mean this guide
};

Guide read_guide(const fs::path& file, const fs::path& source_root) {
  const std::string where = file.filename().string();
  const std::string text = read_text(file);
  const std::vector<std::string_view> lines = vexlo::text::split_lines(text);
  if (lines.empty() || lines.front() != "---") refuse(where, "has no front matter");
  std::map<std::string, std::string> front;
  std::size_t i = 1;
  for (; i < lines.size() && lines[i] != "---"; ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) refuse(where, "front matter line without a key: " + std::string(lines[i]));
    const std::string key(vexlo::text::trim(lines[i].substr(0, colon)));
    if (!front.emplace(key, std::string(vexlo::text::trim(lines[i].substr(colon + 1)))).second)
      refuse(where, "repeats " + key);
  }
  if (i == lines.size()) refuse(where, "front matter is not closed");
  for (const auto& [key, value] : front)
    if (key != "id" && key != "title" && key != "category" && key != "versions" && key != "aliases" && key != "code")
      refuse(where, "unknown front matter key " + key);
  for (const char* key : {"id", "title", "category"})
    if (front[key].empty()) refuse(where, std::string("lacks ") + key);
  if (!valid_id(front["id"])) refuse(where, "id must be lower-case letters, digits and hyphens");

  Json body = Json::array();
  std::string paragraph;
  std::string code;
  bool fenced = false;
  bool had_fence = false;
  auto close_paragraph = [&] {
    if (!paragraph.empty()) body.push_back(paragraph);
    paragraph.clear();
  };
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with("```")) {
      if (!fenced && had_fence) refuse(where, "has more than one script");
      close_paragraph();
      fenced = !fenced;
      had_fence = true;
      continue;
    }
    if (fenced) {
      code += line;
      code += '\n';
    } else if (vexlo::text::trim(line).empty()) {
      close_paragraph();
    } else {
      if (!paragraph.empty()) paragraph += ' ';
      paragraph += vexlo::text::trim(line);
    }
  }
  if (fenced) refuse(where, "script fence is not closed");
  close_paragraph();
  if (body.empty()) refuse(where, "has no body");
  if (!front["code"].empty()) {
    if (had_fence) refuse(where, "has both a script and code:");
    code = read_text(source_root / front["code"]);
  }

  Guide guide;
  guide.entry = Json::object();
  guide.entry["id"] = front["id"];
  guide.entry["title"] = front["title"];
  guide.entry["category"] = front["category"];
  if (!front["versions"].empty()) {
    Json versions = Json::array();
    for (const std::string& v : split(front["versions"], ',')) {
      if (v != "1" && v != "2") refuse(where, "versions are 1 and 2");
      versions.push_back(v);
    }
    guide.entry["versions"] = std::move(versions);
  }
  guide.entry["body"] = std::move(body);
  if (!code.empty()) guide.entry["code"] = code;
  for (const std::string& alias : split(front["aliases"], '|')) guide.aliases.push_back(vexlo::text::fold_case(alias));
  return guide;
}

Json reference_document(const fs::path& source_root) {
  Json entries = function_entries(source_root);
  std::set<std::string> ids;
  for (const Json& entry : entries) ids.insert(entry["id"].get<std::string>());

  std::vector<Guide> guides;
  for (const fs::path& file : sorted_files(source_root / GUIDES_DIR, ".md")) {
    Guide guide = read_guide(file, source_root);
    // A guide under a function's name would be listed as "guide-" + name.
    if (!ids.insert(guide.entry["id"].get<std::string>()).second)
      refuse(file.filename().string(), "id is already used");
    guides.push_back(std::move(guide));
  }

  // An alias replaces the whole query, so it must never hide an entry's id.
  std::map<std::string, std::string> aliases;
  for (const Guide& guide : guides) {
    for (const std::string& alias : guide.aliases) {
      if (ids.contains(alias)) refuse(alias, "alias is an entry's id");
      if (!aliases.emplace(alias, guide.entry["id"].get<std::string>()).second) refuse(alias, "alias is claimed twice");
    }
  }

  Json guide_entries = Json::array();
  for (Guide& guide : guides) guide_entries.push_back(std::move(guide.entry));
  Json topic_aliases = Json::object();
  for (const auto& [alias, id] : aliases) topic_aliases[alias] = id;

  Json content = Json::object();
  content["entries"] = entries;
  content["guides"] = guide_entries;
  content["topicAliases"] = topic_aliases;

  Json document = Json::object();
  document["schemaVersion"] = 1;
  document["functions"] = entries.size();
  document["documentationSha256"] = vexlo::digest(content);
  document["entries"] = std::move(entries);
  document["guides"] = std::move(guide_entries);
  document["topicAliases"] = std::move(topic_aliases);
  return document;
}


std::string versions_text(const Json& entry) {
  if (!entry.contains("versions")) return "versions 1 and 2";
  std::string out;
  for (const Json& v : entry["versions"]) out += (out.empty() ? "" : " and ") + v.get<std::string>();
  return (entry["versions"].size() == 1 ? "version " : "versions ") + out + " only";
}

std::string parameters_text(const Json& entry) {
  const Json& params = entry["params"];
  if (params.empty()) return "none.";
  if (params.size() == 1 && params[0] == "*") return "any number of values.";
  const auto required = static_cast<std::size_t>(entry["required"].get<std::int64_t>());
  std::string needed;
  std::string optional;
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string& list = i < required ? needed : optional;
    list += (list.empty() ? "`" : ", `") + params[i].get<std::string>() + "`";
  }
  if (optional.empty()) return needed + ".";
  if (needed.empty()) return optional + ", all optional.";
  return needed + "; optional " + optional + ".";
}

void write_code(std::ostringstream& out, const std::string& code) {
  out << "```oxle\n" << code;
  if (!code.ends_with('\n')) out << '\n';
  out << "```\n\n";
}

void write_guide(std::ostringstream& out, const Json& guide) {
  out << "### " << guide["title"].get<std::string>() << "\n\n";
  out << "Reference id `" << guide["id"].get<std::string>() << "`, " << versions_text(guide) << ".\n\n";
  for (const Json& paragraph : guide["body"]) out << paragraph.get<std::string>() << "\n\n";
  if (guide.contains("code")) write_code(out, guide["code"].get<std::string>());
}

std::string markdown_document(const Json& document) {
  std::vector<const Json*> language;
  std::vector<const Json*> others;
  for (const Json& guide : document["guides"])
    (guide["category"] == LANGUAGE_CATEGORY ? language : others).push_back(&guide);

  std::ostringstream out;
  out << "# Oxle language reference\n\n"
      << "Written by `tools/docs_reference` from the language reference the application ships "
         "(`desktop/oxle/docs-reference.generated.json`, documentation digest `"
      << document["documentationSha256"].get<std::string>()
      << "`). Change the guides and examples under `tools/docs_reference/`, or the builtin tables, and "
         "rewrite this file with `oxle_docs_reference --write-markdown docs/oxle.md .`; a test fails while "
         "it differs.\n\n"
      << "1. [The language](#the-language)\n"
      << "2. [Functions](#functions): " << document["functions"].get<std::int64_t>() << " builtins\n"
      << "3. [Guides](#guides)\n\n";

  out << "## The language\n\n";
  for (const Json* guide : language) write_guide(out, *guide);

  out << "## Functions\n\n"
      << "Each function gives its signature (optional parameters in brackets, `...` for any number of values), "
         "the language versions that have it, how much history it needs before its first value (warm-up), what "
         "it does with missing values, how its work grows (n counts bars, p is the period, k the elements of a "
         "collection) and a complete script that uses it.\n\n";
  std::string index;
  for (const Json& entry : document["entries"]) {
    const std::string id = entry["id"];
    index += (index.empty() ? "" : " · ") + ("[`" + id + "`](#" + id + ")");
  }
  out << index << "\n\n";
  for (const Json& entry : document["entries"]) {
    out << "### " << entry["id"].get<std::string>() << "\n\n";
    out << "`" << entry["signature"].get<std::string>() << "`, " << versions_text(entry) << ".\n\n";
    out << "- **Parameters:** " << parameters_text(entry) << "\n";
    out << "- **Warm-up:** " << entry["warmup"].get<std::string>() << "\n";
    out << "- **Missing values:** " << entry["missing"].get<std::string>() << "\n";
    out << "- **Cost:** " << entry["cost"].get<std::string>() << "\n\n";
    write_code(out, entry["example"].get<std::string>());
  }

  out << "## Guides\n\n";
  for (const Json* guide : others) write_guide(out, *guide);
  std::string text = out.str();
  // One newline at the end, not the blank line every block leaves.
  while (text.ends_with("\n\n")) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (argc != 3 && mode != "--write-markdown" && mode != "--check-markdown") {
    std::cerr << "usage: oxle_docs_reference <output path> <source root>\n"
                 "       oxle_docs_reference --write-markdown|--check-markdown <docs/oxle.md> <source root>\n";
    return 2;
  }
  try {
    const fs::path target(argv[argc - 2]);
    const Json document = reference_document(fs::path(argv[argc - 1]));
    if (mode == "--check-markdown") {
      const std::string wanted = markdown_document(document);
      const std::string committed = read_text(target);
      if (committed == wanted) return 0;
      std::cerr << "oxle_docs_reference: " << target.string() << " is not what the generator writes (line "
                << vexlo::text::first_differing_line(committed, wanted).line
                << "); rewrite it with --write-markdown\n";
      return 1;
    }
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::string text;
    if (mode == "--write-markdown") {
      text = markdown_document(document);
    } else {
      vexlo::JsonWriteOptions options;
      options.indent = 2;
      text = vexlo::write_json(document, options);
      text += '\n';
    }
    vexlo::write_file_atomic(target, text);
  } catch (const std::exception& e) {
    std::cerr << "oxle_docs_reference: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
