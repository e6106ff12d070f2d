/*
 * Builds small media files in memory for parser and limit tests, with knobs for the odd cases:
 * animation flags, exact sizes, encrypted entries, false size declarations, external relationships
 * and absent parts. The image and PDF helpers return finished file bytes. The office helpers
 * return XML or lists of Entry, which zip_archive packs into a container. understated_zip writes
 * its zip records by hand, because its declared size must differ from the real one.
 */
#pragma once
// Test documents and images, made by the tests themselves: PNG with libpng,
// JPEG with libjpeg, WebP (still and animated) with libwebp, zip archives
// with libzip, PDFs with cairo's PDF surface.
#include <cairo-pdf.h>
#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "../../temp_folder.h"

namespace vexlo::agent::media {

struct PngOptions {
  bool animated = false;             // an acTL chunk before the image data
  std::size_t padding = 0;           // bytes of a private ancillary chunk
};

// libpng hands back the pointer given to png_set_write_fn, here the output string, which must
// therefore outlive the writing.
inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// The string needs no flushing, but a function must be given: with null libpng may fall back to
// its default flush, which treats the pointer as a FILE.
inline void png_no_flush(png_structp) {}

// A grey image, one compressed row after another.
inline std::string png_image(std::uint32_t width, std::uint32_t height, PngOptions options = {}) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the first write call; a
  // later failure then surfaces as this exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The chunk only announces an animation. No frame chunks follow, so the pixels are still one
  // plain image.
  if (options.animated) {
    const png_byte actl[8] = {0, 0, 0, 2, 0, 0, 0, 0};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("acTL"), actl, sizeof actl);
  }
  // Zero padding writes no chunk at all, while one byte of padding adds 13: the byte plus 12 for
  // length, type and checksum.
  if (options.padding > 0) {
    std::vector<png_byte> pad(options.padding, 0);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("prVt"), pad.data(), pad.size());
  }
  // At 8 bits of grey a pixel is one byte, so a row is `width` bytes, and the same row serves for
  // the whole height.
  std::vector<png_byte> row(width, 0x80);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG of exactly `size` bytes (a private chunk fills it up).
inline std::string png_of_size(std::size_t size) {
  // Measuring with one byte of padding includes the chunk's own overhead, and the minus one
  // removes that byte. If the plain image took 67 bytes, bare would be 79 and a size of 1000 would
  // need 921 of padding. The size must exceed bare: an equal size means zero padding, which drops
  // the chunk, and a smaller one wraps around.
  const std::size_t bare = png_image(1, 1, {.padding = 1}).size() - 1;
  return png_image(1, 1, {.padding = size - bare});
}

inline std::string jpeg_image(int width, int height) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The standard handler ends the process on a fatal error, which is why no call below checks for
  // one.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  // Starting from null makes libjpeg allocate the buffer itself. It belongs to the caller, hence
  // the free at the end.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  // The input format must be set before jpeg_set_defaults, which chooses the output colour space
  // and sampling from it.
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3, 200);
  // jpeg_write_scanlines advances next_scanline, so the loop ends without a counter of its own.
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The final pointer and size are only set once compression has finished, so the copy cannot move
  // up.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

inline std::string webp_image(int width, int height) {
  // All four channels hold 120, alpha included, so the image is partly transparent. The stride
  // passed below is width * 4 bytes.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4), 120);
  std::uint8_t* output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

inline std::string animated_webp(int width, int height) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  // The two frames differ in colour because the encoder can merge a frame identical to its
  // predecessor, leaving a single still image.
  for (int frame = 0; frame < 2; ++frame) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    // use_argb must be set before the allocation, which otherwise creates YUV planes and leaves no
    // argb buffer to fill.
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureAlloc(&picture);
    for (int i = 0; i < width * height; ++i) picture.argb[i] = frame ? 0xFF00FF00u : 0xFFFF0000u;
    WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config);
    WebPPictureFree(&picture);
  }
  // A null picture ends the stream. Timestamps are frame starts in milliseconds, so the frames
  // start at 0 and 100 and the second lasts until 200.
  WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(encoder, &data);
  // The assembled bytes are copied out before WebPDataClear releases them.
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  bool encrypted = false;
};

// A zip archive of the entries, written by libzip to a temporary file.
inline std::string zip_archive(const std::vector<Entry>& entries) {
  const vexlo::testing::TempFolder folder;
  const std::filesystem::path path = folder / "archive.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip open");
  for (const Entry& entry : entries) {
    // The final 0 means libzip borrows the bytes instead of freeing them. It reads them during
    // zip_close, so `entries` must stay alive until then.
    zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
    // Adding without the overwrite flag makes a duplicate name fail, which ends in the "zip add"
    // exception.
    const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add");
    if (entry.encrypted && zip_file_set_encryption(zip, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw") != 0) {
      throw std::runtime_error("zip encryption");
    }
  }
  // libzip writes the archive here, not while entries are added, so the file can only be read back
  // afterwards.
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return out;
}

// Zip fields are little-endian: 0x0102 is written as 02 01.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so 0x04034b50 becomes 50 4b 03 04.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One deflated entry whose headers declare `declared` bytes while it inflates
// to `actual` zero bytes.
inline std::string understated_zip(const std::string& name, std::uint32_t declared, std::uint64_t actual) {
  z_stream z{};
  // Negative window bits give raw deflate without a zlib header or trailer, the form zip entries
  // store.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::string compressed;
  std::vector<unsigned char> out(1 << 16);
  std::uint64_t fed = 0;
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  int flush = Z_NO_FLUSH;
  while (true) {
    // New input is supplied only once the last block is used up, at most 1 MiB at a time: 2.5 MiB
    // goes in as 1, 1 and 0.5, and Z_FINISH is set with the last. `actual` must be at least 1,
    // since the finish flag is set only while feeding.
    if (z.avail_in == 0 && fed < actual) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), actual - fed));
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(n);
      // The checksum covers the real zero bytes, so the uncompressed size is the one false field.
      crc = static_cast<std::uint32_t>(crc32(crc, zeros.data(), static_cast<uInt>(n)));
      fed += n;
      if (fed == actual) flush = Z_FINISH;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    // Only the filled part of the buffer is kept. Input that did not fit stays in `z` for the next
    // pass.
    compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  std::string zip;
  // Local header: 30 fixed bytes, then the name. Method 8 is deflate, and the flags are 0, so the
  // sizes stand here and not in a trailing descriptor.
  put32(zip, 0x04034b50);
  put16(zip, 20), put16(zip, 0), put16(zip, 8), put16(zip, 0), put16(zip, 0);
  put32(zip, crc), put32(zip, static_cast<std::uint32_t>(compressed.size())), put32(zip, declared);
  put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0);
  zip += name;
  zip += compressed;
  // Taken before the central record is appended, so it is that record's offset: 30 plus the name
  // and compressed lengths.
  const std::uint32_t directory = static_cast<std::uint32_t>(zip.size());
  put32(zip, 0x02014b50);
  put16(zip, 20), put16(zip, 20), put16(zip, 0), put16(zip, 8), put16(zip, 0), put16(zip, 0);
  // The central record repeats the checksum and both sizes, so a reader finds the same declared
  // size in either place.
  put32(zip, crc), put32(zip, static_cast<std::uint32_t>(compressed.size())), put32(zip, declared);
  put16(zip, static_cast<std::uint32_t>(name.size())), put16(zip, 0), put16(zip, 0), put16(zip, 0), put16(zip, 0);
  // The second zero is the local header's offset, as the entry starts the file.
  put32(zip, 0), put32(zip, 0);
  zip += name;
  const std::uint32_t directory_size = static_cast<std::uint32_t>(zip.size()) - directory;
  // The end record counts one entry, on this disk and in total, and locates the directory by size
  // and offset.
  put32(zip, 0x06054b50);
  put16(zip, 0), put16(zip, 0), put16(zip, 1), put16(zip, 1);
  put32(zip, directory_size), put32(zip, directory), put16(zip, 0);
  return zip;
}

// Returning success keeps the surface writing; another status would put it into an error state.
inline cairo_status_t cairo_append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A PDF of `pages` pages, each with the line `text` + its number, or (without
// text) a grey rectangle only.
inline std::string pdf_document(int pages, const std::string& text = "Page text") {
  std::string out;
  // The page size is in points, 595 by 842, which is A4 portrait.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(cairo_append, &out, 595, 842);
  cairo_t* cr = cairo_create(surface);
  for (int page = 1; page <= pages; ++page) {
    // A page with only a filled shape has nothing for text extraction to find.
    if (text.empty()) {
      cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
      cairo_rectangle(cr, 50, 50, 300, 300);
      cairo_fill(cr);
    } else {
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 14);
      cairo_move_to(cr, 50, 80);
      cairo_show_text(cr, (text + " " + std::to_string(page)).c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through the callback, so `out` is complete only after
  // this and must still be alive here.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

constexpr const char* W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr const char* A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Returns the main document XML alone, not an archive. `prolog` lands between the XML declaration
// and the root element, where a DOCTYPE would go. Paragraphs are inserted unescaped, so markup
// characters in them become markup.
inline std::string docx(const std::vector<std::string>& paragraphs, const std::string& prolog = "") {
  std::string xml = "<?xml version=\"1.0\"?>" + prolog + "<w:document xmlns:w=\"" + W_NS + "\"><w:body>";
  for (const std::string& p : paragraphs) xml += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";
  return xml;
}

inline std::string relationships(const std::vector<std::pair<std::string, std::string>>& targets,
                                 const std::string& external_id = "") {
  std::string xml = std::string("<Relationships xmlns=\"") + REL_NS + "\">";
  for (const auto& [id, target] : targets) {
    xml += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"" +
           (id == external_id ? " TargetMode=\"External\"" : "") + "/>";
  }
  return xml + "</Relationships>";
}

// A presentation of the slides' paragraphs; `targets` overrides the slide targets.
inline std::vector<Entry> pptx(const std::vector<std::vector<std::string>>& slides,
                               std::vector<std::string> targets = {}, const std::string& external_id = "") {
  std::vector<Entry> entries;
  std::string presentation = std::string("<p:presentation xmlns:p=\"") + P_NS + "\" xmlns:r=\"" + R_NS + "\"><p:sldIdLst>";
  std::vector<std::pair<std::string, std::string>> rels;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    // Slide ids start at 256, the lowest value the format permits, while the relationship ids
    // count from rId1.
    presentation += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
    // An override changes only the relationship; the part keeps its usual name. Two slides with
    // targets {"a.xml"} give rId1 to a.xml, which has no part here, and rId2 to slides/slide2.xml.
    const std::string target = i < targets.size() ? targets[i] : "slides/slide" + std::to_string(i + 1) + ".xml";
    rels.emplace_back(id, target);
    std::string slide = std::string("<p:sld xmlns:p=\"") + P_NS + "\" xmlns:a=\"" + A_NS + "\"><p:txBody>";
    for (const std::string& p : slides[i]) slide += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
    slide += "</p:txBody></p:sld>";
    entries.push_back({"ppt/slides/slide" + std::to_string(i + 1) + ".xml", slide});
  }
  presentation += "</p:sldIdLst></p:presentation>";
  entries.push_back({"ppt/presentation.xml", presentation});
  entries.push_back({"ppt/_rels/presentation.xml.rels", relationships(rels, external_id)});
  return entries;
}

// A workbook whose sheets hold the given cell XML; `written` sheets get parts.
inline std::vector<Entry> xlsx(const std::vector<std::string>& sheets, const std::vector<std::string>& shared = {},
                               std::size_t written = static_cast<std::size_t>(-1)) {
  // The default for `written` wraps to the largest size_t, so every sheet gets its part.
  std::vector<Entry> entries;
  std::string workbook = std::string("<workbook xmlns=\"") + S_NS + "\" xmlns:r=\"" + R_NS + "\"><sheets>";
  std::vector<std::pair<std::string, std::string>> rels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    workbook += "<sheet name=\"Sheet" + std::to_string(i + 1) + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"" + id + "\"/>";
    rels.emplace_back(id, "worksheets/sheet" + std::to_string(i + 1) + ".xml");
    // The workbook and its relationships still list a sheet beyond `written`: three sheets with
    // `written` 1 leave two targets without a part.
    if (i < written) {
      entries.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                         std::string("<worksheet xmlns=\"") + S_NS + "\"><sheetData><row>" + sheets[i] +
                             "</row></sheetData></worksheet>"});
    }
  }
  workbook += "</sheets></workbook>";
  entries.push_back({"xl/workbook.xml", workbook});
  entries.push_back({"xl/_rels/workbook.xml.rels", relationships(rels)});
  // Without shared strings the part is absent, not empty.
  if (!shared.empty()) {
    std::string sst = std::string("<sst xmlns=\"") + S_NS + "\">";
    for (const std::string& s : shared) sst += "<si><t>" + s + "</t></si>";
    entries.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  }
  return entries;
}

}  // namespace vexlo::agent::media
