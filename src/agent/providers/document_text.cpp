/*
 * Turns the bytes of a PDF, Word, Excel or PowerPoint document into plain text inside a
 * short-lived child process with bounded CPU time and address space. On the server side,
 * extract_document takes a slot, then run_extraction_worker spawns the executable, sends the
 * document as framed JSON and waits for an answer until a deadline. In the child,
 * document_text_worker checks its parent, lowers its limits and calls extract_text, which picks
 * the reader for the suffix. The readers gather pieces in a Collector that caps the total. A
 * DocumentRefusal carries a text meant for the owner; other failures end as the general
 * unreadable-document text.
 */
#include "agent/providers/document_text.h"

#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "agent/errors.h"
#include "common/text.h"
#include "foundation/server/base64.h"
#include "worker/host/transport.h"

namespace vexlo::agent {

namespace {

// These texts are also part of the worker protocol. The worker lets a refusal through only if it
// starts with one of OPENINGS, and the parent only if it equals one of KNOWN_ERRORS. Rewording the
// start of a text, or adding a new one, without updating those lists turns it into
// UNREADABLE_DOCUMENT.
constexpr const char* TEXT_TOO_LONG = "Document text exceeds 64 KiB; attach a smaller section";
constexpr const char* ENCRYPTED_PDF = "Encrypted PDFs are not supported; attach an unlocked copy";
constexpr const char* TOO_MANY_PAGES = "Attach a PDF with at most 100 pages";
constexpr const char* ARCHIVE_LIMITS = "Document archive exceeds extraction limits";
constexpr const char* ENCRYPTED_ENTRY = "Encrypted documents are not supported";
constexpr const char* MACRO_DOCUMENT = "Macro-enabled documents are not supported";
constexpr const char* SLIDE_REFERENCE = "Unsupported presentation slide reference";
constexpr const char* SLIDE_COUNT = "Attach a presentation with 1–100 slides";
constexpr const char* SHEET_COUNT = "Attach a workbook with 1–50 sheets";
constexpr const char* SHEET_REFERENCE = "Unsupported spreadsheet sheet reference";
constexpr const char* SHEET_TOO_LONG = "Spreadsheet text exceeds 64 KiB; attach a smaller range";
// Number formats live in a styles part that is not read, so a date cell shows its stored serial
// number, such as 45000.
constexpr const char* SHEET_NOTE = "[Raw cell values; styles/date formatting omitted; formulas show cached values]";

// The extractor's own openings: a refusal that begins with one reaches the
// owner as it stands, anything else as the one unreadable-document text.
constexpr std::string_view OPENINGS[] = {
    "Document text exceeds", "Encrypted PDFs",           "Attach a PDF",          "Document archive",
    "Encrypted documents",   "Macro-enabled",            "Unsupported document XML", "Attach a presentation",
    "Attach a workbook",     "Unsupported spreadsheet",  "Unsupported presentation", "Spreadsheet text exceeds",
    "No readable text"};

// Every text the parent passes on from a worker's error record; a worker that
// answers anything else is treated as having failed to read the document.
constexpr const char* KNOWN_ERRORS[] = {TEXT_TOO_LONG,   ENCRYPTED_PDF,   TOO_MANY_PAGES,   ARCHIVE_LIMITS,
                                        ENCRYPTED_ENTRY, MACRO_DOCUMENT,  UNSUPPORTED_XML,  SLIDE_REFERENCE,
                                        SLIDE_COUNT,     SHEET_COUNT,     SHEET_REFERENCE,  SHEET_TOO_LONG,
                                        NO_READABLE_TEXT, UNREADABLE_DOCUMENT};

// 1 MiB (1048576 bytes). Passed to the worker on its command line and used again by AnswerReader
// to bound what it buffers.
constexpr std::int64_t WORKER_OUTPUT_LIMIT = std::int64_t{1} << 20;

// ASCII whitespace only: space and the range tab to carriage return (9 to 13). Empty text counts
// as blank; a UTF-8 non-breaking space does not.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Folds ASCII letters only, independent of the locale; bytes of multi-byte characters pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gathers the pieces of one document in order and joins them with newlines. The cap is enforced
// while collecting, so an oversized document stops at the piece that crosses it instead of being
// read to the end.
class Collector {
 public:
  void offer(std::string piece) {
    if (piece.empty() || blank(piece)) return;
    // The extra byte stands for the joining newline and is counted for the last piece too. Pieces
    // of 3 and 4 bytes count as 9 although the joined text has 8.
    size_ += piece.size() + 1;
    if (size_ > MAX_EXTRACTED) throw DocumentRefusal(TEXT_TOO_LONG);
    pieces_.push_back(std::move(piece));
  }
  std::string result() const {
    // Reached when every piece was blank or none was offered, as with a scanned PDF that has no
    // text layer.
    if (pieces_.empty()) throw DocumentRefusal(NO_READABLE_TEXT);
    std::string out;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out += pieces_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// ---- PDF

void quiet_poppler(const std::string&, void*) {}

std::string pdf_text(std::string_view bytes) {
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  // Poppler takes over the contents of the vector it is given, so it needs a copy of its own
  // rather than the caller's view.
  std::vector<char> data(bytes.begin(), bytes.end());
  std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
  if (!document) throw RuntimeFailure("unreadable PDF");
  // is_encrypted also catches files that open without a password because their user password is
  // empty; is_locked alone would let those through.
  if (document->is_encrypted() || document->is_locked()) throw DocumentRefusal(ENCRYPTED_PDF);
  const int pages = document->pages();
  // Must come before the cast below: -1 converted to size_t would be a huge number and be reported
  // as too many pages.
  if (pages < 0) throw RuntimeFailure("unreadable PDF");
  if (static_cast<std::size_t>(pages) > MAX_PDF_PAGES) throw DocumentRefusal(TOO_MANY_PAGES);
  Collector collector;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) throw RuntimeFailure("unreadable PDF page");
    const poppler::byte_array utf8 = page->text().to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // The label uses the position in the document, so skipped blank pages leave gaps: if page 1 is
    // blank, the text starts with "[Page 2]". The check looks at the page text alone, because with
    // the label in front the piece would not be blank.
    if (!blank(text)) collector.offer("[Page " + std::to_string(i + 1) + "]\n" + text);
  }
  return collector.result();
}

// ---- XML parts

struct Element {
  std::string name;  // the local name
  std::vector<std::pair<std::string, std::string>> attributes;  // qualified name, value
  // Borrowed pointers to nodes owned by the XmlTree; they are valid as long as that tree lives.
  std::vector<Element*> children;
  std::string text;  // character data directly inside
};

// Parses a whole XML part into a tree in its constructor. Expat's callbacks maintain open_, the
// stack of elements not yet closed, whose last entry is the parent for new children and text.
class XmlTree {
 public:
  explicit XmlTree(std::string_view xml) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, '}'),
                                                                        XML_ParserFree);
    if (!parser) throw RuntimeFailure("XML parser unavailable");
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &XmlTree::start, &XmlTree::end);
    XML_SetCharacterDataHandler(parser.get(), &XmlTree::characters);
    // No declaration reaches the parser (refused before it), and none may expand.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks this buffer as the whole input, so a part that is cut off in the middle is an
    // error rather than a partial tree.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK || !root_) {
      throw RuntimeFailure("malformed XML");
    }
  }
  const Element& root() const { return *root_; }

 private:
  // The parser joins namespace and name with '}', so "uri}p" becomes "p" and a name without a
  // namespace stays whole. Element lookups therefore ignore both prefix and namespace: the
  // paragraphs of Word and of PowerPoint are both "p".
  static std::string local(const XML_Char* name) {
    std::string_view full(name);
    const std::size_t brace = full.rfind('}');
    return std::string(brace == std::string_view::npos ? full : full.substr(brace + 1));
  }
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<XmlTree*>(data);
    // A deque does not move its elements when it grows at the end. With a vector, the pointers
    // held in children, open_ and root_ would dangle after a reallocation.
    Element& element = self->nodes_.emplace_back();
    element.name = local(name);
    // Expat passes names and values alternating in one array that ends with a null pointer. The
    // names keep their namespace, as in "uri}id".
    for (const XML_Char** a = attributes; *a; a += 2) element.attributes.emplace_back(a[0], a[1]);
    if (self->open_.empty()) {
      self->root_ = &element;
    } else {
      self->open_.back()->children.push_back(&element);
    }
    self->open_.push_back(&element);
  }
  static void end(void* data, const XML_Char*) { static_cast<XmlTree*>(data)->open_.pop_back(); }
  static void characters(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<XmlTree*>(data);
    // Expat may deliver one run of text in several calls, at line ends or character references for
    // instance, so the text is appended and not assigned.
    if (!self->open_.empty()) self->open_.back()->text.append(text, static_cast<std::size_t>(length));
  }

  std::deque<Element> nodes_;
  std::vector<Element*> open_;
  Element* root_ = nullptr;
};

// Every element named `name` at or below `element`, in document order.
void descendants(const Element& element, std::string_view name, std::vector<const Element*>& out) {
  // Preorder walk that continues below a match, so a matching element nested in another one is
  // listed after it.
  if (element.name == name) out.push_back(&element);
  for (const Element* child : element.children) descendants(*child, name, out);
}

// The result points into the tree, so the XmlTree must be held in a variable while the result is
// used.
std::vector<const Element*> descendants(const Element& element, std::string_view name) {
  std::vector<const Element*> out;
  descendants(element, name, out);
  return out;
}

// The concatenated texts of every `t` element within, itself included.
std::string texts(const Element& element) {
  std::string out;
  for (const Element* t : descendants(element, "t")) out += t->text;
  return out;
}

// Compares the full name, so "Id" finds an attribute without a namespace but not "uri}Id". The
// first match is returned as a copy.
std::optional<std::string> attribute(const Element& element, std::string_view name) {
  for (const auto& [key, value] : element.attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Looks at direct children only, unlike descendants, and returns the first match or nullptr.
const Element* child(const Element& element, std::string_view name) {
  for (const Element* c : element.children) {
    if (c->name == name) return c;
  }
  return nullptr;
}

// ---- zip archives

class Archive {
 public:
  // Opens the archive over the caller's bytes without copying them, so they must outlive this
  // object. The constructor vets the directory (entry count, declared sizes, duplicate names,
  // encryption, macros) before any part is unpacked.
  explicit Archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) throw RuntimeFailure("archive unavailable");
    zip_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!zip_) {
      // libzip takes over the source only when opening succeeds; after a failure it still belongs
      // to the caller.
      zip_source_free(source);
      throw RuntimeFailure("damaged archive");
    }
    const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    if (count < 0) throw RuntimeFailure("damaged archive");
    if (count > MAX_ARCHIVE_ENTRIES) throw DocumentRefusal(ARCHIVE_LIMITS);
    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
        throw RuntimeFailure("damaged archive");
      // With two entries of one name it would be unclear which of them is the part, so a duplicate
      // is refused.
      if (!entries_.emplace(st.name, static_cast<zip_uint64_t>(i)).second) throw DocumentRefusal(ARCHIVE_LIMITS);
      if (st.valid & ZIP_STAT_SIZE) declared += st.size;
      // These are the sizes the directory claims, added up over the entries and checked after each
      // addition. The real size of a part is checked when it is read in part().
      if (declared > MAX_ARCHIVE_BYTES) throw DocumentRefusal(ARCHIVE_LIMITS);
      if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) encrypted_ = true;
    }
    // Decided after the loop, so an archive that breaks a limit and is also encrypted is refused
    // for the limit.
    if (encrypted_) throw DocumentRefusal(ENCRYPTED_ENTRY);
    for (const auto& entry : entries_) {
      // Office files keep macros in an entry such as "word/vbaProject.bin". The name is folded
      // first and matched anywhere in the path, so neither case nor folder matters.
      if (lower(entry.first).find("vbaproject") != std::string::npos) throw DocumentRefusal(MACRO_DOCUMENT);
    }
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const { return entries_.count(name) > 0; }

  // The part whole, read with a bound one byte past the largest part, so an
  // entry whose declared size understates its content is still caught.
  XmlTree part(const std::string& name) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw RuntimeFailure("missing part");
    zip_file_t* file = zip_fopen_index(zip_.get(), found->second, 0);
    if (!file) throw RuntimeFailure("unreadable part");
    std::string xml;
    char buffer[65536];
    bool over = false;
    while (true) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        zip_fclose(file);
        throw RuntimeFailure("unreadable part");
      }
      if (n == 0) break;
      xml.append(buffer, static_cast<std::size_t>(n));
      // Checked after each chunk, so memory stays within the cap plus one 65536-byte buffer
      // however far the entry inflates. A part over the cap is refused, not cut short.
      if (xml.size() > MAX_XML_PART) {
        over = true;
        break;
      }
    }
    zip_fclose(file);
    if (over) throw DocumentRefusal(UNSUPPORTED_XML);
    // Nested entity definitions can make a small part expand enormously, so declarations are
    // refused before parsing. The search runs over the raw text, which means the same words inside
    // a comment or CDATA section also lead to a refusal.
    const std::string folded = lower(xml);
    if (folded.find("<!doctype") != std::string::npos || folded.find("<!entity") != std::string::npos) {
      throw DocumentRefusal(UNSUPPORTED_XML);
    }
    return XmlTree(xml);
  }

 private:
  // Discarded also when the constructor refuses the archive.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip_{nullptr, zip_discard};
  std::map<std::string, zip_uint64_t> entries_;
  bool encrypted_ = false;
};

// Maps relationship Id to Target for one .rels part. A repeated Id keeps the last target, and a
// missing Target becomes "", which part_path later rejects.
std::map<std::string, std::string> relationships(const Element& root) {
  std::map<std::string, std::string> out;
  for (const Element* rel : root.children) {
    // External targets are left out of the map, so a slide or sheet that refers to one looks like
    // an unknown id and is refused by the caller. An absent TargetMode counts as internal.
    if (attribute(*rel, "TargetMode") == std::optional<std::string>("External")) continue;
    const std::optional<std::string> id = attribute(*rel, "Id");
    if (!id) continue;
    out[*id] = attribute(*rel, "Target").value_or("");
  }
  return out;
}

// The part a relationship target names: under `folder` ("ppt", "xl") and
// directly inside `subfolder`, or nothing.
std::optional<std::string> part_path(const std::string& target, const std::string& folder,
                                     const std::string& subfolder) {
  const std::string absolute = "/" + folder + "/";
  // Targets come relative to the folder or absolute within the archive: "slides/slide1.xml" and
  // "/ppt/slides/slide1.xml" both become "ppt/slides/slide1.xml".
  const std::string path = target.rfind(absolute, 0) == 0 ? target.substr(1) : folder + "/" + target;
  const std::string prefix = folder + "/" + subfolder + "/";
  // The 4 is the length of ".xml"; the size test ensures at least one character of name before it.
  // A target like "../x.xml" becomes "ppt/../x.xml" and fails the prefix test.
  if (path.rfind(prefix, 0) != 0 || path.size() <= prefix.size() + 4) return std::nullopt;
  if (path.compare(path.size() - 4, 4, ".xml") != 0) return std::nullopt;
  const std::string name = path.substr(prefix.size(), path.size() - prefix.size() - 4);
  // For "ppt/slides/slide1.xml" the name is "slide1". Refusing a '/' keeps out subfolders and also
  // paths such as "slides/../x.xml" that pass the prefix test.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return path;
}

// Reads the main document part alone, so headers, footers and notes, which the format keeps in
// other parts, do not appear. Each paragraph becomes one line; the Collector drops the blank ones.
std::string docx_text(Archive& archive) {
  const XmlTree document = archive.part("word/document.xml");
  Collector collector;
  for (const Element* p : descendants(document.root(), "p")) collector.offer(texts(*p));
  return collector.result();
}

// Slides follow the order of the sldId list in the presentation, not their file names. The
// references are resolved and counted first, so a bad one is refused before any slide is unpacked.
std::string pptx_text(Archive& archive) {
  const XmlTree presentation = archive.part("ppt/presentation.xml");
  const XmlTree rels = archive.part("ppt/_rels/presentation.xml.rels");
  const std::map<std::string, std::string> targets = relationships(rels.root());
  std::vector<std::string> slides;
  for (const Element* slide : descendants(presentation.root(), "sldId")) {
    std::string id;
    for (const auto& [key, value] : slide->attributes) {
      // A sldId carries two ids: a plain "id" with a number, and a namespaced one such as "uri}id"
      // that names the relationship. Requiring the '}' picks the second.
      if (key.size() >= 3 && key.compare(key.size() - 3, 3, "}id") == 0) {
        id = value;
        break;
      }
    }
    const auto target = targets.find(id);
    // An unknown id gives an empty target, which becomes "ppt/" and fails in part_path, so it ends
    // in the same refusal as a bad path.
    const std::optional<std::string> path = part_path(target == targets.end() ? "" : target->second, "ppt", "slides");
    if (!path) throw DocumentRefusal(SLIDE_REFERENCE);
    slides.push_back(*path);
  }
  if (slides.empty() || slides.size() > MAX_SLIDES) throw DocumentRefusal(SLIDE_COUNT);
  Collector collector;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const XmlTree slide = archive.part(slides[i]);
    std::string joined;
    bool first = true;
    for (const Element* p : descendants(slide.root(), "p")) {
      // Paragraphs are joined here and not offered one by one, so empty paragraphs between others
      // stay as blank lines and the slide forms one labelled piece.
      if (!first) joined.push_back('\n');
      joined += texts(*p);
      first = false;
    }
    if (!blank(joined)) collector.offer("[Slide " + std::to_string(i + 1) + "]\n" + joined);
  }
  return collector.result();
}

// Lists each sheet as lines of "cell=value" in workbook order. The shared string table is loaded
// first because cells refer to it by position; a workbook without that part is accepted as long as
// no cell needs it.
std::string xlsx_text(Archive& archive) {
  std::vector<std::string> shared;
  if (archive.has("xl/sharedStrings.xml")) {
    const XmlTree strings = archive.part("xl/sharedStrings.xml");
    // Items without text are stored too. Skipping one would shift the index of those after it, and
    // cells would show the wrong strings.
    for (const Element* item : strings.root().children) shared.push_back(texts(*item));
  }
  const XmlTree workbook = archive.part("xl/workbook.xml");
  const XmlTree rels = archive.part("xl/_rels/workbook.xml.rels");
  const std::map<std::string, std::string> targets = relationships(rels.root());
  const std::vector<const Element*> sheets = descendants(workbook.root(), "sheet");
  if (sheets.empty() || sheets.size() > MAX_SHEETS) throw DocumentRefusal(SHEET_COUNT);
  Collector collector;
  for (const Element* sheet : sheets) {
    std::string id;
    for (const auto& [key, value] : sheet->attributes) {
      const std::size_t brace = key.rfind('}');
      // Accepts the relationship id with or without a namespace. The neighbouring "sheetId" does
      // not match, since the whole local name is compared.
      if ((brace == std::string::npos ? key : key.substr(brace + 1)) == "id") {
        id = value;
        break;
      }
    }
    const auto target = targets.find(id);
    // Only parts directly in xl/worksheets pass, so a workbook whose list includes a chart sheet,
    // kept in another folder, is refused as a whole.
    const std::optional<std::string> path = part_path(target == targets.end() ? "" : target->second, "xl", "worksheets");
    if (!path) throw DocumentRefusal(SHEET_REFERENCE);
    const XmlTree cells = archive.part(*path);
    std::vector<std::string> lines;
    std::size_t chars = 0;
    for (const Element* cell : descendants(cells.root(), "c")) {
      const Element* v = child(*cell, "v");
      std::string value = v ? v->text : std::string();
      const std::optional<std::string> type = attribute(*cell, "t");
      // Type "s" means the value is an index: "2" stands for the third shared string. Limiting it
      // to nine digits keeps std::stoul within its range, with 999999999 as the largest index
      // tried.
      if (type == std::optional<std::string>("s")) {
        // A bad index is a damaged workbook.
        if (value.empty() || value.size() > 9 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          throw RuntimeFailure("bad shared string index");
        }
        const std::size_t index = std::stoul(value);
        if (index >= shared.size()) throw RuntimeFailure("bad shared string index");
        value = shared[index];
      } else if (type == std::optional<std::string>("inlineStr")) {
        value = texts(*cell);
      }
      // Comes before the test for an empty value, so a formula without a cached result is still
      // shown. A cell A3 with formula SUM(A1:A2) and value 7 gives "A3=formula=SUM(A1:A2);
      // cached=7".
      if (const Element* f = child(*cell, "f")) value = "formula=" + f->text + "; cached=" + value;
      if (value.empty()) continue;
      std::string line = attribute(*cell, "r").value_or("cell") + "=" + value;
      chars += text::length(line);
      // This count starts at zero for each sheet and stops a large sheet while it is being read;
      // the total over the sheets is held by the Collector.
      if (chars > MAX_SHEET_CHARS) throw DocumentRefusal(SHEET_TOO_LONG);
      lines.push_back(std::move(line));
    }
    // A sheet without values is left out entirely, note and heading included.
    if (lines.empty()) continue;
    std::string piece = std::string(SHEET_NOTE) + "\n[Sheet " + attribute(*sheet, "name").value_or("") + "]\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) piece.push_back('\n');
      piece += lines[i];
    }
    collector.offer(std::move(piece));
  }
  return collector.result();
}

// ---- the worker process, seen from the server

double now() {
  // Seconds on the steady clock, so that setting the system time neither shortens nor extends a
  // deadline.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One semaphore for the whole process, created at the first call, so the limit on parallel workers
// holds across threads.
std::counting_semaphore<EXTRACTION_SLOTS>& extraction_slots() {
  static std::counting_semaphore<EXTRACTION_SLOTS> slots(EXTRACTION_SLOTS);
  return slots;
}

std::string self_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw ActionError(UNREADABLE_DOCUMENT);
  // readlink writes no terminating zero, so the length it returned delimits the path.
  return std::string(path, static_cast<std::size_t>(n));
}

// A frame is a 4-byte little-endian length, a kind byte and the payload. The length counts the
// kind byte: a payload of 3 bytes gives 04 00 00 00, the kind and 3 bytes, 8 in total.
// AnswerReader::feed decodes the same layout.
void append_frame(std::string& out, char kind, std::string_view payload) {
  const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 1);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.push_back(kind);
  out.append(payload);
}

// Takes over `fd`: the original is closed and the caller owns the duplicate, numbered 10 or higher
// and closed on exec.
int move_high(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// One spawned worker: its own process group, its descriptors closed and the
// process reaped whatever happens to the call.
class WorkerProcess {
 public:
  WorkerProcess(const std::string& executable, std::int64_t input_limit) {
    int input[2], result[2];
    if (::pipe2(input, O_CLOEXEC) != 0) throw ActionError(UNREADABLE_DOCUMENT);
    if (::pipe2(result, O_CLOEXEC) != 0) {
      ::close(input[0]), ::close(input[1]);
      throw ActionError(UNREADABLE_DOCUMENT);
    }
    // Above the child's fixed numbers, so no dup2 of the spawn lands on itself.
    int child_input = move_high(input[0]);
    input_ = move_high(input[1]);
    result_ = move_high(result[0]);
    int child_result = move_high(result[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // dup2 leaves the new descriptor without close-on-exec, so these two ends survive into the
    // worker while the server's ends, opened with O_CLOEXEC, do not.
    posix_spawn_file_actions_adddup2(&actions, child_input, worker::CHILD_INPUT_FD);
    posix_spawn_file_actions_adddup2(&actions, child_result, worker::CHILD_RESULT_FD);
    // Has to be the last action: it also closes the high-numbered originals that the two dup2
    // steps copy from.
    posix_spawn_file_actions_addclosefrom_np(&actions, worker::CHILD_RESULT_FD + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A signal mask and ignored signals are inherited across exec, so both are reset; otherwise
    // the worker could start with signals blocked or ignored by the server. SIGKILL and SIGSTOP
    // are left out because their handling cannot be changed.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 makes the worker leader of a new group whose id is its own pid, which is what lets
    // finish() signal -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string output = std::to_string(WORKER_OUTPUT_LIMIT);
    const std::string input_bound = std::to_string(input_limit);
    const std::string flag(worker::WORKER_MODE_FLAG);
    const std::string entry(DOCUMENT_TEXT_ENTRY);
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>(flag.c_str()),
                    const_cast<char*>(entry.c_str()), const_cast<char*>(output.c_str()),
                    const_cast<char*>(input_bound.c_str()), nullptr};
    // The worker needs nothing of the server's environment.
    char* envp[] = {nullptr};
    const int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child_input);
    ::close(child_result);
    // A constructor that throws gets no destructor call, so the pipe ends are closed here by hand.
    // pid_ is reset because a failed posix_spawn leaves its value unspecified.
    if (rc != 0) {
      pid_ = -1;
      close_pipes();
      throw ActionError(UNREADABLE_DOCUMENT);
    }
    ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    ::fcntl(result_, F_SETFL, ::fcntl(result_, F_GETFL) | O_NONBLOCK);
  }

  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Ends the worker in steps: close the pipes, allow exit_seconds for a normal exit, kill the
  // group and allow kill_seconds more, then reap. Calling it again is harmless, since pid_ is -1
  // afterwards.
  void finish(double exit_seconds, double kill_seconds) {
    // Closing first releases a worker stuck on a pipe: its read sees the end of input and its
    // write fails, so it can exit within the grace period.
    close_pipes();
    if (pid_ <= 0) return;
    if (!wait_exit(exit_seconds)) {
      ::kill(-pid_, SIGKILL);
      wait_exit(kill_seconds);
    }
    // Whatever the worker left in its group goes with it; the group id stays
    // the worker's until it is reaped.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Has nothing left to do after an explicit finish. When an exception skipped that call, the
  // worker gets no grace period, only one look at whether it has already exited.
  ~WorkerProcess() { finish(0, EXTRACTION_KILL_SECONDS); }

  pid_t pid() const noexcept { return pid_; }
  int input() const noexcept { return input_; }
  int result() const noexcept { return result_; }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

 private:
  // WNOWAIT leaves the exited worker unreaped, so its pid and group id cannot be reused before
  // finish() signals the group. With WNOHANG a running worker leaves si_pid at 0. A failing waitid
  // counts as exited, which ends the polling.
  bool exited() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid_;
  }
  bool wait_exit(double seconds) {
    const double deadline = now() + seconds;
    while (!exited()) {
      if (now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void close_pipes() {
    close_input();
    if (result_ >= 0) ::close(result_);
    result_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int result_ = -1;
};

// Pending: more bytes are needed. Done: the end frame arrived and the record is complete. Closed:
// the pipe ended before that, as when the worker was killed at a limit.
enum class Answer { Pending, Done, Closed };

// Frames of the worker's result pipe: R, P*, then D* F (the record) or E.
class AnswerReader {
 public:
  // Takes bytes in whatever portions the pipe delivers and consumes the complete frames among
  // them. Kinds other than data, end and error are skipped, and bytes after the end frame are not
  // looked at.
  Answer feed(std::string_view bytes) {
    buffer_.append(bytes);
    // Consumed bytes stay in the buffer, so this bounds everything the worker sends, not just what
    // is waiting. Twice the output limit leaves room for frame headers and the frames that are
    // skipped.
    if (buffer_.size() > static_cast<std::size_t>(WORKER_OUTPUT_LIMIT) * 2) throw ActionError(UNREADABLE_DOCUMENT);
    while (buffer_.size() - position_ >= 4) {
      const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + position_);
      const std::uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
      // The length includes the kind byte, so zero is invalid and would make the payload length
      // below wrap around.
      if (length == 0 || length > worker::MAX_FRAME_BYTES) throw ActionError(UNREADABLE_DOCUMENT);
      // The frame is incomplete; position_ stays at its header and the next call tries again.
      if (buffer_.size() - position_ - 4 < length) break;
      const char kind = buffer_[position_ + 4];
      const std::string_view payload(buffer_.data() + position_ + 5, length - 1);
      position_ += 4 + length;
      if (kind == worker::FRAME_DATA) {
        record_.append(payload);
      } else if (kind == worker::FRAME_END) {
        return Answer::Done;
      } else if (kind == worker::FRAME_ERROR) {
        // The worker mode's own failure (the request never reached the entry).
        throw ActionError(UNREADABLE_DOCUMENT);
      }
    }
    return Answer::Pending;
  }

  // Meaningful only after feed() returned Done. The answer must be an object with exactly one
  // member, "text" or "error"; an object with both fits neither case and ends as
  // UNREADABLE_DOCUMENT.
  std::string text() const {
    Json answer;
    try {
      answer = parse_json(record_);
    } catch (const std::exception&) {
      throw ActionError(UNREADABLE_DOCUMENT);
    }
    if (answer.is_object() && answer.size() == 1 && answer.contains("text") && answer["text"].is_string()) {
      return answer["text"].get<std::string>();
    }
    if (answer.is_object() && answer.size() == 1 && answer.contains("error") && answer["error"].is_string()) {
      const std::string message = answer["error"].get<std::string>();
      for (const char* known : KNOWN_ERRORS) {
        if (message == known) throw ActionError(message);
      }
    }
    throw ActionError(UNREADABLE_DOCUMENT);
  }

 private:
  std::string buffer_;
  std::size_t position_ = 0;
  std::string record_;
};

// Blocks SIGPIPE on this thread while writing to a worker that may be gone.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~PipeSignalBlock() {
    timespec zero{0, 0};
    // A SIGPIPE raised while blocked stays pending and would be delivered as soon as the old mask
    // returns, ending the server by default. It is therefore taken off the queue first, with a
    // zero timeout so that nothing waits.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t set_, previous_;
};

// Sets the soft and the hard limit together, so an unprivileged worker cannot raise it again.
void limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  if (::setrlimit(resource, &bound) != 0) throw RuntimeFailure("limit unavailable");
}

// The first field of statm is the total mapped size in pages: 2560 pages of 4096 bytes are
// 10485760 bytes. The worker adds its allowance to this, since RLIMIT_AS also counts what is
// mapped already.
std::uint64_t virtual_size() {
  char text[128];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RuntimeFailure("size unavailable");
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) throw RuntimeFailure("size unavailable");
  text[n] = '\0';
  unsigned long long pages = 0;
  if (std::sscanf(text, "%llu", &pages) != 1) throw RuntimeFailure("size unavailable");
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

}  // namespace

// Expects the suffix with its dot and in lower case; nullopt means the type is not supported.
std::optional<std::string> document_mime(std::string_view suffix) {
  if (suffix == ".pdf") return "application/pdf";
  if (suffix == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (suffix == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (suffix == ".pptx") return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return std::nullopt;
}

// Does the parsing in the calling process, so the limits apply only when it is reached through
// document_text_worker. The three Office formats share the Archive checks before their own reader
// runs.
std::string extract_text(std::string_view bytes, std::string_view suffix) {
  if (suffix == ".pdf") return pdf_text(bytes);
  if (suffix != ".docx" && suffix != ".xlsx" && suffix != ".pptx") throw RuntimeFailure("not a document");
  Archive archive(bytes);
  if (suffix == ".docx") return docx_text(archive);
  if (suffix == ".pptx") return pptx_text(archive);
  return xlsx_text(archive);
}

std::string run_extraction_worker(std::string_view bytes, std::string_view suffix,
                                  const ExtractionSettings& settings) {
  const std::string executable = settings.executable.empty() ? self_executable() : settings.executable;
  Json request = Json::object();
  // The worker compares this pid with its parent's, to notice that the server died before it was
  // ready.
  request["parent"] = static_cast<std::int64_t>(::getpid());
  request["suffix"] = std::string(suffix);
  request["data"] = foundation::base64_encode(bytes);
  const std::string body = write_json(request, JsonWriteOptions{.ensure_ascii = true});
  std::string pending;
  // The body is cut into data frames of at most PACKET_BYTES, and an empty end frame follows: a
  // body of two and a half packets gives three data frames and one end frame.
  for (std::size_t at = 0; at < body.size(); at += worker::PACKET_BYTES) {
    append_frame(pending, worker::FRAME_DATA, std::string_view(body).substr(at, worker::PACKET_BYTES));
  }
  append_frame(pending, worker::FRAME_END, {});
  // Releases the request's copy of the base64 text, which would otherwise stay in memory beside
  // body and pending for the whole wait.
  request = Json();

  WorkerProcess process(executable, static_cast<std::int64_t>(body.size()) + 1024);
  std::size_t written = 0;
  AnswerReader reader;
  Answer state = Answer::Pending;
  std::exception_ptr failure;
  {
    PipeSignalBlock no_pipe_signal;
    // One deadline covers sending the request and waiting for the answer; the wait for a slot is
    // not part of it.
    const double deadline = now() + settings.answer_seconds;
    try {
      char buffer[65536];
      while (state == Answer::Pending) {
        const double remaining = deadline - now();
        if (remaining <= 0) throw ActionError(EXTRACTION_TIMEOUT);
        // Both pipes are served in one loop. Writing the whole request first could block for good
        // if the worker were itself waiting for room in the result pipe.
        pollfd fds[2] = {{process.result(), POLLIN, 0}, {process.input(), POLLOUT, 0}};
        const nfds_t count = process.input() >= 0 ? 2 : 1;
        // Rounded up, so the last 0.4 ms become a 1 ms wait and not a timeout of 0, which would
        // spin until the deadline.
        const int ready = ::poll(fds, count, static_cast<int>(std::ceil(remaining * 1000.0)));
        if (ready < 0 && errno != EINTR) throw ActionError(UNREADABLE_DOCUMENT);
        if (ready <= 0) continue;
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
          const ssize_t n = ::write(process.input(), pending.data() + written, pending.size() - written);
          // A pipe may accept just part of the data; `written` remembers where to go on at the
          // next round.
          if (n > 0) written += static_cast<std::size_t>(n);
          // A worker that stopped reading answers (or fails) on the other pipe.
          if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == pending.size()) process.close_input();
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
          const ssize_t n = ::read(process.result(), buffer, sizeof buffer);
          if (n > 0) {
            state = reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
          } else if (n == 0) {
            state = Answer::Closed;
          } else if (errno != EAGAIN && errno != EINTR) {
            state = Answer::Closed;
          }
        }
      }
    } catch (...) {
      // Held back so that finish() runs with the grace periods of the settings and after the
      // signal mask is restored, then rethrown.
      failure = std::current_exception();
    }
  }
  process.finish(settings.exit_seconds, settings.kill_seconds);
  if (failure) std::rethrow_exception(failure);
  // The worker went away without an end frame. That is what its CPU limit causes by killing it,
  // hence the message about resources.
  if (state == Answer::Closed) throw ActionError(EXTRACTION_RESOURCES);
  return reader.text();
}

std::string extract_document(std::string_view bytes, std::string_view suffix, const ExtractionSettings& settings) {
  auto& slots = extraction_slots();
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings.slot_seconds));
  // Waits at most slot_seconds, so callers beyond the limit get a busy answer instead of queueing
  // without end.
  if (!slots.try_acquire_for(wait)) throw ActionError(EXTRACTION_BUSY);
  // Gives the slot back on every way out, exceptions included. It is created after the acquire
  // succeeded, so a timed-out wait releases nothing.
  struct Release {
    std::counting_semaphore<EXTRACTION_SLOTS>& slots;
    ~Release() { slots.release(); }
  } release{slots};
  return run_extraction_worker(bytes, suffix, settings);
}

void document_text_worker(worker::ResultChannel& send, const Json& request, std::int64_t output_limit) {
  Json answer = Json::object();
  try {
    // Ends with the server; a server already gone is not this worker's parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) throw RuntimeFailure("death signal unavailable");
    // Checked after the death signal is armed. In the other order, a server dying between the two
    // steps would leave the worker running with no signal to come.
    if (!request.contains("parent") || !request["parent"].is_number_integer() ||
        request["parent"].get<std::int64_t>() != static_cast<std::int64_t>(::getppid())) {
      ::_exit(1);
    }
    // The limits are in place before the document is decoded, so decoding and parsing both run
    // under them.
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, WORKER_CPU_SECONDS);
    limit(RLIMIT_AS, virtual_size() + WORKER_EXTRA_ADDRESS_SPACE);
    if (!request.contains("suffix") || !request["suffix"].is_string() || !request.contains("data") ||
        !request["data"].is_string()) {
      throw RuntimeFailure("bad request");
    }
    const std::optional<std::string> bytes = foundation::base64_decode(request["data"].get<std::string>());
    if (!bytes) throw RuntimeFailure("bad request");
    answer["text"] = extract_text(*bytes, request["suffix"].get<std::string>());
  } catch (const DocumentRefusal& refusal) {
    // The message is reduced to one with a known opening here, and the parent then demands an
    // exact match.
    const std::string_view message = refusal.what();
    const bool own = std::any_of(std::begin(OPENINGS), std::end(OPENINGS),
                                 [&](std::string_view opening) { return message.rfind(opening, 0) == 0; });
    // Replaces the whole answer, so it has the single member that AnswerReader::text() requires.
    answer = Json{{"error", own ? std::string(message) : std::string(UNREADABLE_DOCUMENT)}};
  } catch (...) {
    answer = Json{{"error", UNREADABLE_DOCUMENT}};
  }
  // A failure to send is swallowed, as there is no other way to report it from here; a parent that
  // gets no end frame reports that itself.
  try {
    worker::send_worker_result(send, answer, output_limit);
  } catch (...) {
  }
  send.close();
}

}  // namespace vexlo::agent
