/*
 * Records, for the records and expression nodes of a compiled program, where in which source text
 * they came from, as JSON ranges keyed by address. While parsing runs, parse_expression locates
 * each fragment on its source line and a LevelRecorder turns token offsets into column ranges;
 * copied, lowered_binding and generated carry origins over to rewritten nodes. enter_source and
 * leave_source bracket work on another document and must nest. annotate_program comes last and
 * fills the gaps from declarations, blocks and finally the whole document. Recording and tree
 * filling are charged to one work budget held in State.
 */
#include "oxle/tracing/origin_table.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/sha256.h"
#include "common/text.h"
#include "oxle/core/errors.h"
#include "oxle/syntax/expr_parser.h"
#include "oxle/syntax/program_walk.h"

namespace vexlo::oxle {
namespace {

constexpr std::string_view FALLBACK_REASON = "expression fragment has no unique original occurrence";
constexpr std::string_view OUTSIDE_REASON = "requested parser range is outside original source";

bool is_space(char32_t c) { return text::is_white_space(c); }
bool is_word(char32_t c) { return text::is_word_char(c); }

// Equals the full length for a blank line, so callers test the index before reading a character
// there.
std::int64_t leading_space(std::u32string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return static_cast<std::int64_t>(i);
}

std::u32string_view trim32(std::u32string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Checks only that the characters match at this offset, not that the word ends there; callers test
// the character that follows.
bool starts_word(std::u32string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (s[at + i] != static_cast<char32_t>(word[i])) return false;
  }
  return true;
}

// Non-overlapping occurrences of `needle`, guarded against word characters
// and "." around a needle that starts or ends with a word character.
std::vector<std::size_t> occurrences(std::u32string_view raw, std::u32string_view needle) {
  std::vector<std::size_t> out;
  if (needle.empty()) return out;
  // An end that is an operator or bracket needs no guard. With needle "x" in "x1 + a.x + x",
  // offset 0 fails on the following "1", offset 7 on the preceding ".", and only offset 11 counts.
  const bool guard_front = is_word(needle.front());
  const bool guard_back = is_word(needle.back());
  std::size_t from = 0;
  while (from + needle.size() <= raw.size()) {
    const std::size_t at = raw.find(needle, from);
    if (at == std::u32string_view::npos) break;
    const std::size_t after = at + needle.size();
    const bool front_ok = !guard_front || at == 0 || !(is_word(raw[at - 1]) || raw[at - 1] == U'.');
    const bool back_ok = !guard_back || after == raw.size() || !(is_word(raw[after]) || raw[after] == U'.');
    if (front_ok && back_ok) {
      out.push_back(at);
      from = after;
    } else {
      // A rejected match moves on by one character only, so a valid match overlapping it can still
      // be found.
      from = at + 1;
    }
  }
  return out;
}

// The offset of the right-hand side when `raw` is an assignment line whose
// trimmed right-hand side is `needle`.
std::optional<std::size_t> assignment_rhs(std::u32string_view raw, std::u32string_view needle) {
  std::size_t i = static_cast<std::size_t>(leading_space(raw));
  // A leading statement word (let, set, calc, keep, flag, signal, guard,
  // alert) is part of the run of word characters, commas and spaces below.
  const std::size_t run_start = i;
  while (i < raw.size() && (is_word(raw[i]) || raw[i] == U',' || raw[i] == U' ')) ++i;
  if (i == run_start) return std::nullopt;
  while (i < raw.size() && is_space(raw[i])) ++i;
  // A comparison such as "a == b" gets past this test, but the remainder is then "= b", which
  // differs from the needle "b".
  if (i >= raw.size() || raw[i] != U'=') return std::nullopt;
  ++i;
  while (i < raw.size() && is_space(raw[i])) ++i;
  // The rest of the line must be the needle and nothing more. For "x = x" and needle "x" this
  // gives offset 4, where a plain search would find two candidates.
  if (trim32(raw.substr(i)) != needle) return std::nullopt;
  return i;
}

bool is_return_line(std::u32string_view raw) {
  const std::size_t i = static_cast<std::size_t>(leading_space(raw));
  // White space must follow, so an identifier such as "returned" does not count.
  return starts_word(raw, i, "return") && i + 6 < raw.size() && is_space(raw[i + 6]);
}

// Lines and columns are 1-based here, while offsets elsewhere are 0-based; callers add the 1 to
// the column.
Json position(std::int64_t line, std::int64_t column) { return Json{{"line", line}, {"column", column}}; }

using ReturnKey = std::tuple<std::string, std::int64_t, std::u32string>;

// The reading position that enter_source sets aside and leave_source restores. The root id is
// absent because it stays the same throughout.
struct Saved {
  std::string document;
  std::int64_t offset = 0;
  std::int64_t line_no = 0;
  std::map<ReturnKey, std::int64_t> return_cursors;
};

// Needs a line from 1 to the line count. The length is in code points, the unit of all columns
// here.
std::int64_t line_length(const SourceDocument& doc, std::int64_t line) {
  return static_cast<std::int64_t>(doc.lines[static_cast<std::size_t>(line - 1)].size());
}

// The last line of the indented block that starts at `line`: it runs on
// while the next line is blank or starts with white space.
std::int64_t block_end(const SourceDocument& doc, std::int64_t line) {
  std::int64_t last = line;
  const auto count = static_cast<std::int64_t>(doc.lines.size());
  while (last < count) {
    // The 1-based number of the current line is also the 0-based index of the line after it.
    const std::u32string& next = doc.lines[static_cast<std::size_t>(last)];
    // The blank test comes first because front() must not be called on an empty line. Blank lines
    // after a block therefore count as part of it.
    if (!(trim32(next).empty() || is_space(next.front()))) break;
    ++last;
  }
  return last;
}

// Reads an identifier of letters or "_" then word characters or dots.
std::optional<std::u32string> declared_name(std::u32string_view s, std::size_t at) {
  if (at >= s.size() || !(text::is_letter(s[at]) || s[at] == U'_')) return std::nullopt;
  std::size_t end = at + 1;
  while (end < s.size() && (is_word(s[end]) || s[end] == U'.')) ++end;
  return std::u32string(s.substr(at, end - at));
}

// What one document declares. A type appears in both members: in lines for its position and in
// types so that its constructor can be recognized.
struct Declarations {
  std::map<std::u32string, std::int64_t> lines;  // name -> 1-based line
  std::vector<std::u32string> types;
};

// Reads line by line without parsing: an optional "export", one of the three keywords, then a
// name. If a name is declared twice, the later line replaces the earlier one.
Declarations scan_declarations(const SourceDocument& doc) {
  Declarations out;
  for (std::size_t n = 0; n < doc.lines.size(); ++n) {
    std::u32string_view s = doc.lines[n];
    std::size_t i = static_cast<std::size_t>(leading_space(s));
    if (starts_word(s, i, "export") && i + 6 < s.size() && is_space(s[i + 6])) {
      i += 6;
      while (i < s.size() && is_space(s[i])) ++i;
    }
    for (std::string_view word : {std::string_view("calc"), std::string_view("method"), std::string_view("type")}) {
      // Requiring white space after the keyword keeps names such as "calculate" or "typed" from
      // reading as declarations.
      if (!starts_word(s, i, word) || i + word.size() >= s.size() || !is_space(s[i + word.size()])) continue;
      std::size_t at = i + word.size();
      while (at < s.size() && is_space(s[at])) ++at;
      if (auto name = declared_name(s, at)) {
        out.lines[*name] = static_cast<std::int64_t>(n) + 1;
        if (word == "type") out.types.push_back(*name);
      }
      // A line holds at most one declaration, so the search ends at its first keyword even when no
      // name follows.
      break;
    }
  }
  return out;
}

// The first line reading `word`, optionally `name`, then ":", white space
// allowed between the parts.
std::optional<std::int64_t> block_line(const SourceDocument& doc, std::string_view word, std::string_view name) {
  const std::u32string name32 = text::decode(name);
  for (std::size_t n = 0; n < doc.lines.size(); ++n) {
    std::u32string_view s = doc.lines[n];
    std::size_t i = static_cast<std::size_t>(leading_space(s));
    if (!starts_word(s, i, word)) continue;
    i += word.size();
    while (i < s.size() && is_space(s[i])) ++i;
    if (!name32.empty()) {
      // The colon test below completes this prefix match: looking for "fast" on a line "rule
      // faster:" passes here, but then meets "e" instead of ":".
      if (s.substr(i, name32.size()) != name32) continue;
      i += name32.size();
      while (i < s.size() && is_space(s[i])) ++i;
    }
    if (i < s.size() && s[i] == U':') return static_cast<std::int64_t>(n) + 1;
  }
  return std::nullopt;
}

// Watches the eight levels of one parser instance.
class LevelRecorder final : public ExprLevelObserver {
 public:
  LevelRecorder(const OriginTrace& trace, std::string document, std::int64_t line, std::optional<std::int64_t> base,
                std::int64_t text_length, std::u32string_view text, Json fallback)
      : trace_(trace),
        document_(std::move(document)),
        line_(line),
        base_(base),
        text_length_(text_length),
        text_(text),
        fallback_(std::move(fallback)) {}

  // Called after a parser level returns. The tokens consumed since pos_before give the range;
  // without a known base, or when no token was consumed, the node gets the fallback origin
  // instead.
  void level_parsed(const ExprParser& parser, ExprLevel, std::size_t pos_before, const ExprPtr& node) override {
    const std::size_t pos_after = parser.pos();
    const std::vector<Token>& tokens = parser.tokens();
    if (!base_ || pos_after <= pos_before) {
      trace_.remember(node, fallback_, true);
      return;
    }
    const std::int64_t first = tokens[pos_before].pos;
    // The range runs up to the start of the next token, or the end of the text, and is then
    // trimmed back over white space. In "a + b", the level that returns "a" sees the next token at
    // 2 and ends at 1.
    std::int64_t last = pos_after < tokens.size() ? tokens[pos_after].pos : text_length_;
    while (last > first && is_space(text_[static_cast<std::size_t>(last - 1)])) --last;
    // A node passing up unchanged through several levels keeps its range:
    // the record is the same, only its unit of work is charged again.
    if (node.get() == last_node_ && first == last_first_ && last == last_last_) {
      trace_.charge();
      return;
    }
    last_node_ = node.get();
    last_first_ = first;
    last_last_ = last;
    // Token offsets count within the fragment, so the base turns them into line offsets.
    // Overwriting makes the last report for a node stand when a later level returns it with a
    // different range.
    trace_.remember(node, trace_.span(document_, line_, *base_ + first, *base_ + last, "expression"), true);
  }

 private:
  const OriginTrace& trace_;
  std::string document_;
  std::int64_t line_;
  std::optional<std::int64_t> base_;
  std::int64_t text_length_;
  // A view of the decoded text owned by parse_expression, which must stay alive while the parser
  // reports to this recorder.
  std::u32string_view text_;
  Json fallback_;
  // Comparing a raw address works because the trace table shares ownership of the node, so no
  // other node can take over that address meanwhile.
  const ExprNode* last_node_ = nullptr;
  std::int64_t last_first_ = -1;
  std::int64_t last_last_ = -1;
};

}  // namespace

// Lines are decoded to code points so that offsets and columns count characters rather than UTF-8
// bytes.
std::vector<std::u32string> document_lines(std::string_view text) {
  std::vector<std::u32string> out;
  for (std::string_view line : text::split_lines(text)) out.push_back(text::decode(line));
  return out;
}

struct OriginTrace::State {
  struct Entry {
    std::shared_ptr<const void> keep;  // held so that the address stays this record's
    Json origin;
  };
  // A map keeps references to its documents valid when more are added; callers hold such
  // references across calls.
  std::map<std::string, SourceDocument, std::less<>> documents;
  // Rehashing does not move the entries, so the pointers that origin() hands out stay valid while
  // the table grows.
  std::unordered_map<const void*, Entry> origins;
  std::string current;
  // Added to a line number counted in the current text to get the line in the current document.
  std::int64_t offset = 0;
  std::int64_t work = 0;
  InspectionControl control;
  std::int64_t line_no = 0;
  // How many times each fragment of a return line has been located so far, by document, line and
  // text.
  std::map<ReturnKey, std::int64_t> return_cursors;
  std::string root;
  std::vector<Saved> saved;
};

// The root script is registered first and is also the current document until enter_source switches
// to another.
OriginTrace::OriginTrace(std::string_view root_source, InspectionControl control) : state_(std::make_unique<State>()) {
  state_->control = std::move(control);
  state_->root = document(SCRIPT_IDENTITY, root_source);
  state_->current = state_->root;
}

OriginTrace::~OriginTrace() = default;

// Counts the units before checking, so once the limit is passed further positive charges throw as
// well. The control callback runs when the total crosses a multiple of the poll interval, and only
// once even if one charge crosses several.
void OriginTrace::charge(std::int64_t units) const {
  const std::int64_t before = state_->work;
  state_->work += units;
  if (state_->work > MAX_INSPECTION_WORK) throw OxleLimitError("Compiler inspection work budget exceeded.");
  if (state_->control && before / INSPECTION_POLL_UNITS != state_->work / INSPECTION_POLL_UNITS) state_->control();
}

std::int64_t OriginTrace::work() const noexcept { return state_->work; }

std::string OriginTrace::document(std::string_view identity, std::string_view source) const {
  const std::string sha = sha256_hex(source);
  // The content hash is part of the id: the same text under the same identity is stored once,
  // while changed text becomes a separate document.
  std::string id = std::string(identity) + ":" + sha;
  if (!state_->documents.contains(id)) {
    state_->documents.emplace(id, SourceDocument{.id = id, .identity = std::string(identity), .sha256 = sha,
                                                 .lines = document_lines(source)});
  }
  return id;
}

// Takes a 1-based line and 0-based offsets with an exclusive end; a missing end means the end of
// the line. Offsets 4 to 7 become columns 5 to 8. The document id must be registered, since at()
// throws otherwise.
Json OriginTrace::span(const std::string& document_id, std::int64_t line, std::int64_t start,
                       std::optional<std::int64_t> end, std::string_view precision) const {
  const SourceDocument& doc = state_->documents.at(document_id);
  if (doc.lines.empty()) {
    return Json{{"sourceId", document_id}, {"start", position(1, 1)}, {"end", position(1, 1)},
                {"precision", precision}};
  }
  const auto count = static_cast<std::int64_t>(doc.lines.size());
  // A range outside the text is clamped, not refused. On a line of 10 characters, offsets 4 to 12
  // give columns 5 to 11, marked "unavailable" and carrying the requested numbers.
  bool invalid = line < 1 || line > count;
  const std::int64_t at = std::clamp<std::int64_t>(line, 1, count);
  const std::int64_t length = line_length(doc, at);
  invalid = invalid || start < 0 || start > length || (end && (*end < start || *end > length));
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, length);
  const std::int64_t to = end ? std::clamp<std::int64_t>(*end, from, length) : length;
  Json out{{"sourceId", document_id}, {"start", position(at, from + 1)}, {"end", position(at, to + 1)},
           {"precision", invalid ? std::string_view("unavailable") : precision}};
  if (invalid) {
    out["reason"] = OUTSIDE_REASON;
    out["requestedRange"] = Json::array({line, start, end ? Json(*end) : Json(nullptr)});
  }
  return out;
}

Json OriginTrace::statement(std::optional<std::int64_t> line) const {
  const std::int64_t doc_line = (line && *line != 0 ? *line : 1) + state_->offset;
  const SourceDocument& doc = state_->documents.at(state_->current);
  std::int64_t indent = 0;
  if (!doc.lines.empty()) {
    // Clamping serves only to read the indent; span receives the unclamped line and marks it
    // itself when it is out of range.
    const auto index = std::clamp<std::int64_t>(doc_line, 1, static_cast<std::int64_t>(doc.lines.size()));
    indent = leading_space(doc.lines[static_cast<std::size_t>(index - 1)]);
  }
  return span(state_->current, doc_line, indent, std::nullopt, "statement");
}

// Charges before touching the table, so exceeding the budget leaves it unchanged. Without
// overwrite, an origin already present stays.
void OriginTrace::remember(const ExprPtr& node, Json origin, bool overwrite) const {
  charge();
  auto [it, inserted] = state_->origins.try_emplace(node.get(), State::Entry{node, Json()});
  if (inserted || overwrite) {
    // Sharing ownership keeps the address from being reused by a new node, which would otherwise
    // inherit this origin.
    it->second.keep = node;
    it->second.origin = std::move(origin);
  }
}

// Nothing keeps the record alive here: the caller's object must stay at its address for as long as
// origins are looked up by it.
void OriginTrace::remember(const void* record, Json origin, bool overwrite) const {
  charge();
  auto [it, inserted] = state_->origins.try_emplace(record, State::Entry{nullptr, Json()});
  if (inserted || overwrite) it->second.origin = std::move(origin);
}

const Json* OriginTrace::origin(const void* record) const noexcept {
  auto it = state_->origins.find(record);
  return it == state_->origins.end() ? nullptr : &it->second.origin;
}

// Gives an origin to each node of the tree that lacks one, taken from the nearest ancestor that
// has one, or from `given` at the top. In "a + f(b)" with only the call recorded, "b" takes the
// call's origin, while the sum and "a" take `given`.
void OriginTrace::fill(const ExprPtr& node, const Json& given) const {
  // Own stack: lowered rule chains may be deeper than one parsed expression.
  std::vector<std::pair<ExprPtr, const Json*>> stack{{node, &given}};
  while (!stack.empty()) {
    auto [current, passed_in] = std::move(stack.back());
    stack.pop_back();
    // Charged for each entry popped, null children included, so the walk itself counts as well as
    // the recording.
    charge();
    if (!current) continue;
    const Json* passed = origin(current.get());
    if (passed == nullptr) {
      remember(current, *passed_in);
      passed = origin(current.get());
    }
    // `passed` lives in the table, which only grows: its address holds.
    switch (current->kind()) {
      case ExprKind::Unary:
        stack.emplace_back(current->as<ExprUnary>().operand, passed);
        break;
      case ExprKind::Binary:
        // The right operand is pushed first so that the left one is visited first; call arguments
        // are pushed in reverse for the same reason.
        stack.emplace_back(current->as<ExprBinary>().right, passed);
        stack.emplace_back(current->as<ExprBinary>().left, passed);
        break;
      case ExprKind::Call: {
        const auto& args = current->as<ExprCall>().args;
        for (auto it = args.rbegin(); it != args.rend(); ++it) stack.emplace_back(it->expr, passed);
        break;
      }
      default:
        break;
    }
  }
}

// Used by parse_expression when its parser has no line number of its own, or has 0. It is counted
// in the current text, before the offset.
void OriginTrace::note_source_line(std::int64_t line) const { state_->line_no = line; }

// Finds the fragment on its source line to learn the column where it starts, then lets a
// LevelRecorder note a range for each node while the parser runs. If the fragment cannot be pinned
// to one place, its nodes get the enclosing statement and a reason. A line outside the document
// reads as empty and ends in that fallback.
ExprPtr OriginTrace::parse_expression(ExprParser& parser, std::string_view text) const {
  const std::int64_t parsed_line =
      parser.line_no() && *parser.line_no() != 0 ? *parser.line_no() : state_->line_no;
  const std::int64_t doc_line = parsed_line + state_->offset;
  const SourceDocument& doc = state_->documents.at(state_->current);
  const std::u32string empty;
  const std::u32string& raw =
      doc_line >= 1 && doc_line <= static_cast<std::int64_t>(doc.lines.size())
          ? doc.lines[static_cast<std::size_t>(doc_line - 1)]
          : empty;
  const std::u32string text32 = text::decode(text);
  const std::u32string needle(trim32(text32));

  std::vector<std::size_t> found;
  // Tried before the general search because the text of the right-hand side may also occur in the
  // assigned name.
  if (auto rhs = assignment_rhs(raw, needle)) {
    found = {*rhs};
  } else {
    found = occurrences(raw, needle);
    if (found.size() > 1 && is_return_line(raw)) {
      // Repeated fragments of a return line are matched in parse order. For "return x, x" the
      // first parse of "x" takes offset 7, the second 10, and a third finds none and falls back.
      // Other lines with several matches stay ambiguous.
      std::int64_t& cursor = state_->return_cursors[ReturnKey{state_->current, doc_line, needle}];
      const auto index = static_cast<std::size_t>(cursor++);
      found = index < found.size() ? std::vector<std::size_t>{found[index]} : std::vector<std::size_t>{};
    }
  }
  std::optional<std::int64_t> base;
  // The match is for the trimmed text, but token offsets include its leading spaces. If "  a+b" is
  // found at 12, the base is 10, and the first token at offset 2 lands on 12 again.
  if (found.size() == 1) base = static_cast<std::int64_t>(found.front()) - leading_space(text32);
  // Passes the line without the offset, because statement adds it.
  Json fallback = statement(parsed_line);
  if (!base) {
    fallback["precision"] = "enclosing-statement";
    fallback["reason"] = FALLBACK_REASON;
  }
  LevelRecorder recorder(*this, state_->current, doc_line, base, static_cast<std::int64_t>(text32.size()), text32,
                         std::move(fallback));
  parser.set_level_observer(&recorder);
  ExprPtr node = parser.parse();
  parser.set_level_observer(nullptr);
  return node;
}

// Gives a copy the origin of its original, and does nothing if the original has none. If both are
// identifiers or calls and the name changed, as from "ma" to "lib.ma", the origin also notes both
// names.
void OriginTrace::copied(const ExprPtr& node, const ExprPtr& copy) const {
  const Json* known = node ? origin(node.get()) : nullptr;
  if (known == nullptr || !copy) return;
  Json out = *known;
  auto name_of = [](const ExprNode& n) -> const std::string* {
    if (const auto* id = n.get_if<ExprIdent>()) return &id->name;
    if (const auto* call = n.get_if<ExprCall>()) return &call->name;
    return nullptr;
  };
  const std::string* before = name_of(*node);
  const std::string* after = name_of(*copy);
  if (before != nullptr && after != nullptr && *before != *after) {
    out["transform"] = "library-qualification";
    out["sourceName"] = *before;
    out["normalizedName"] = *after;
  }
  remember(copy, std::move(out));
}

// Each use needs a node of its own, since origins are keyed by address and a shared node could
// hold only one. The copy is shallow: children stay shared and keep the origins of the definition.
// Without an origin for the use, the copy is returned unrecorded.
ExprPtr OriginTrace::lowered_binding(const ExprPtr& value, const ExprPtr& usage) const {
  if (!value) return value;
  ExprPtr copy = std::make_shared<ExprNode>(*value);
  if (const Json* used = usage ? origin(usage.get()) : nullptr) {
    Json out = *used;
    out["transform"] = "loop-local-binding";
    const Json* defined = origin(value.get());
    out["definitionOrigin"] = defined != nullptr ? *defined : Json(nullptr);
    remember(copy, std::move(out));
  }
  return copy;
}

// The line is counted in the current source. Nodes that already have an origin keep it; only the
// rest are marked with the transform.
void OriginTrace::generated(const ExprPtr& node, std::int64_t line, std::string_view transform) const {
  Json out = statement(line);
  out["transform"] = transform;
  fill(node, out);
}

void OriginTrace::enter_source(std::string_view identity, std::string_view source, std::int64_t line_offset) const {
  state_->saved.push_back(Saved{state_->current, state_->offset, state_->line_no, std::move(state_->return_cursors)});
  // A moved-from map has unspecified content, so it is cleared before the new source starts
  // counting.
  state_->return_cursors.clear();
  state_->current = document(identity, source);
  state_->offset = line_offset;
}

// Undoes the latest enter_source; without a matching one it does nothing. Documents and origins
// gathered meanwhile stay in the table.
void OriginTrace::leave_source() const noexcept {
  if (state_->saved.empty()) return;
  Saved& saved = state_->saved.back();
  state_->current = std::move(saved.document);
  state_->offset = saved.offset;
  state_->line_no = saved.line_no;
  state_->return_cursors = std::move(saved.return_cursors);
  state_->saved.pop_back();
}

// Runs from the specific to the general: functions, then top-level items, then the whole program.
// The order matters because fill leaves recorded nodes alone, so an earlier and narrower origin
// wins. Records are keyed by address, so the program must not be moved or have its lists
// reallocated afterwards.
void OriginTrace::annotate_program(const OxleProgram& program) const {
  const SourceDocument& root_doc = root_document();

  // Functions, by their declaration in the document their expressions came
  // from (a library function's own source).
  std::map<std::string, Declarations, std::less<>> declarations;
  auto declarations_of = [&](const std::string& id) -> const Declarations& {
    auto it = declarations.find(id);
    // Scanned once per document and kept, as many functions may come from the same one.
    if (it == declarations.end()) it = declarations.emplace(id, scan_declarations(state_->documents.at(id))).first;
    return it->second;
  };
  for (const auto& [name, fn] : program.functions) {
    std::string doc_id = state_->root;
    for_each_expr(fn, [&](const ExprPtr& e) {
      // The first expression from a registered document other than the root decides; if there is
      // none, the function belongs to the root.
      if (doc_id != state_->root) return;
      if (const Json* o = origin(e.get())) {
        const std::string source = (*o)["sourceId"].get<std::string>();
        if (state_->documents.contains(source)) doc_id = source;
      }
    });
    const SourceDocument& doc = state_->documents.at(doc_id);
    const Declarations& decls = declarations_of(doc_id);
    // A library function carries its import alias (and a private marker) in
    // front of the name its own source declares.
    std::u32string key = text::decode(name);
    auto found = decls.lines.find(key);
    // Drops one prefix at a time until the name is declared. "ta.__private_smooth" loses "ta.",
    // then the ten characters of the marker, and is looked up as "smooth". The shortened key is
    // used again below to recognize constructors.
    while (found == decls.lines.end() && key.find(U'.') != std::u32string::npos) {
      key = key.substr(key.find(U'.') + 1);
      if (key.starts_with(U"__private_")) key = key.substr(10);
      found = decls.lines.find(key);
    }
    const std::int64_t line = found != decls.lines.end() ? found->second : 1;
    const std::int64_t indent =
        doc.lines.empty() ? 0 : leading_space(doc.lines[static_cast<std::size_t>(std::min<std::int64_t>(
                                    line, static_cast<std::int64_t>(doc.lines.size())) - 1)]);
    Json fn_origin = span(doc_id, line, indent, std::nullopt, "declaration");
    if (!doc.lines.empty() && line <= static_cast<std::int64_t>(doc.lines.size())) {
      // A body on following indented lines extends the end to just past the last character of its
      // last line.
      const std::int64_t last = block_end(doc, line);
      if (last > line) fn_origin["end"] = position(last, line_length(doc, last) + 1);
    }
    remember(&fn, fn_origin, true);
    for (const OxleAssignment& st : fn.body) {
      Json st_origin = fn_origin;
      // A statement takes its own origin if it has one, else the full line on which its expression
      // starts, else the origin of the function.
      if (const Json* own = origin(&st)) {
        st_origin = *own;
      } else if (const Json* e = st.expr ? origin(st.expr.get()) : nullptr) {
        st_origin = span((*e)["sourceId"].get<std::string>(), (*e)["start"]["line"].get<std::int64_t>(), 0,
                         std::nullopt, "statement");
      }
      remember(&st, st_origin);
      fill(st.expr, st_origin);
    }
    // A function named like a type declared in the same document builds a record of that type.
    const bool constructor = std::find(decls.types.begin(), decls.types.end(), key) != decls.types.end();
    Json returned = fn_origin;
    returned["transform"] = constructor ? "record-constructor" : "compiler-expression";
    for (const ExprPtr& e : fn.return_exprs) fill(e, returned);
  }

  // Top-level items, by the first line of what they hold or by their block.
  auto topmost_line = [&](const auto& item) {
    std::optional<std::int64_t> best;
    for_each_expr(item, [&](const ExprPtr& root) {
      std::vector<const ExprNode*> stack{root.get()};
      while (!stack.empty()) {
        const ExprNode* n = stack.back();
        stack.pop_back();
        // A recorded node settles its branch, so its children are not visited. The smallest line
        // over all branches wins, and 1 stands in when nothing is recorded.
        if (const Json* o = origin(n)) {
          const std::int64_t line = (*o)["start"]["line"].get<std::int64_t>();
          best = best ? std::min(*best, line) : line;
          continue;
        }
        expr_children(*n, stack);
      }
    });
    return best.value_or(1);
  };
  // With a block line the origin covers the header and its indented lines; otherwise it is the
  // single topmost line. An origin already recorded for the item takes precedence, and its
  // expressions inherit it too.
  auto item = [&](const auto& record, std::optional<std::int64_t> block) {
    Json o;
    if (block) {
      o = span(state_->root, *block, 0, std::nullopt, "declaration");
      const std::int64_t last = block_end(root_doc, *block);
      o["end"] = position(last, line_length(root_doc, last) + 1);
    } else {
      o = span(state_->root, topmost_line(record), 0, std::nullopt, "statement");
    }
    const Json* own = origin(&record);
    const Json passed = own != nullptr ? *own : o;
    if (own == nullptr) remember(&record, passed);
    for_each_expr(record, [&](const ExprPtr& e) { fill(e, passed); });
  };
  for (const OxleAssignment& a : program.derive) item(a, std::nullopt);
  for (const OxleAssignment& a : program.keeps) item(a, std::nullopt);
  for (const OxleOrderRule& r : program.execute) item(r, std::nullopt);
  for (const OxleAlertDef& a : program.alerts) item(a, std::nullopt);
  // If no header line matches, block_line yields nothing and the panel falls back to its topmost
  // expression line, as do rules and risk.
  for (const OxlePanel& p : program.panels) item(p, block_line(root_doc, "panel", p.name));
  for (const OxleRuleBlock& r : program.rules) item(r, block_line(root_doc, "rule", r.name));
  // The empty name skips the name test, so the first "risk:" line is taken.
  if (program.risk) item(*program.risk, block_line(root_doc, "risk", ""));

  // The program, and whatever is still without an origin, as the whole document.
  const auto count = static_cast<std::int64_t>(root_doc.lines.size());
  // An empty document still gets the range 1:1 to 1:1; the end below avoids asking for the length
  // of a line that does not exist.
  const std::int64_t last = std::max<std::int64_t>(count, 1);
  const Json whole{{"sourceId", state_->root},
                   {"start", position(1, 1)},
                   {"end", position(last, count == 0 ? 1 : line_length(root_doc, last) + 1)},
                   {"precision", "document"}};
  remember(&program, whole);
  for_each_expr(program, [&](const ExprPtr& e) { fill(e, whole); });
}

const std::string& OriginTrace::root() const noexcept { return state_->root; }

const SourceDocument& OriginTrace::root_document() const { return state_->documents.at(state_->root); }

// Returns null for an unknown id, whereas root_document relies on an id registered by the
// constructor.
const SourceDocument* OriginTrace::find_document(std::string_view id) const noexcept {
  auto it = state_->documents.find(id);
  return it == state_->documents.end() ? nullptr : &it->second;
}

// Ordered by id, as the map is, not by when the documents were registered. The pointers lead into
// the trace and end with it.
std::vector<const SourceDocument*> OriginTrace::documents() const {
  std::vector<const SourceDocument*> out;
  for (const auto& [id, doc] : state_->documents) out.push_back(&doc);
  return out;
}

}  // namespace vexlo::oxle
