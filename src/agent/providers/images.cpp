/*
 * Accepts an attached image by running a real decoder over all of it and throwing the pixels away.
 * The leading bytes select libpng, libjpeg or libwebp, and a failure in the selected decoder is
 * final: no other format is tried. Each path reads the dimensions and checks them against the
 * pixel limit before it decodes. libpng and libjpeg report errors by jumping back into the
 * decoding function, which then releases the decoder's state.
 */
#include "agent/providers/images.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vexlo::agent {

namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The product is taken in 64 bits, so two 32-bit dimensions cannot wrap around the limit. 4000 x
// 4000 is exactly 16000000 and passes; 4001 x 4000 is 16004000 and fails.
bool pixels_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= MAX_IMAGE_PIXELS;
}

std::uint32_t big_endian(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The chunk layout: every chunk inside the bytes, IHDR first, IEND last, and
// no animation control (an animated PNG is one still image to a decoder that
// ignores the chunk, which is not what the owner sent). Kept out of the
// decoder's setjmp frame: inlined there, its locals count as clobbered.
[[gnu::noinline]] bool png_layout_still(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = sizeof PNG_SIGNATURE;
  bool first = true;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes besides
  // the data. An IHDR of length 13 at offset 8 moves the position to 33.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = big_endian(data + at);
    const std::string_view type(bytes.data() + at + 4, 4);
    // The loop condition guarantees that this subtraction cannot go below zero.
    if (length > bytes.size() - at - 12) return false;
    if (first && type != "IHDR") return false;
    first = false;
    if (type == "acTL" || type == "fcTL" || type == "fdAT") return false;
    at += 12 + length;
    // Bytes after IEND are refused too; running out of chunks before IEND ends in the false below.
    if (type == "IEND") return at == bytes.size();
  }
  return false;
}

struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};

// The position advances only by lengths already checked, so the remainder never wraps. png_error
// does not return: it leaves through png_fail.
void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->at) png_error(png, "truncated");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

void png_quiet(png_structp, png_const_charp) {}

// libpng requires that an error handler never returns; the 1 makes setjmp take its failure branch.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// A full decode, one row at a time; libpng checks every chunk's CRC.
bool png_decodes(std::string_view bytes) {
  if (!png_layout_still(bytes)) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource source{bytes};
  std::vector<png_byte> row;
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, png_read_memory);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (pixels_allowed(width, height)) {
      // These transforms bring each colour type to 8-bit RGBA, so a row 100 pixels wide takes 400
      // bytes. They and the interlace handling must be set before png_read_update_info, and the
      // row size read after it, or the buffer would be sized for the untransformed row.
      png_set_expand(png);
      png_set_strip_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
      const int passes = png_set_interlace_handling(png);
      png_read_update_info(png, info);
      row.resize(png_get_rowbytes(png, info));
      // An interlaced image needs several passes over all rows; one buffer serves them because
      // nothing is kept.
      for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
      }
      // Reads on to IEND, so the chunks after the pixels are checked as well.
      png_read_end(png, nullptr);
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// The manager must stay the first member: the handlers get only a pointer to it and cast that back
// to the whole struct.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's default handler would exit the process.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

// A warning is a damaged stream (libjpeg pads a truncated one and warns).
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0) std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1);
}

bool jpeg_decodes(std::string_view bytes) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_message;
  std::vector<JSAMPLE> row;
  bool ok = false;
  if (setjmp(failure.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && pixels_allowed(info.image_width, info.image_height)) {
      jpeg_start_decompress(&info);
      // The output size is known only after jpeg_start_decompress.
      row.resize(static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components));
      JSAMPROW rows[1] = {row.data()};
      while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
      jpeg_finish_decompress(&info);
      ok = true;
    }
  }
  jpeg_destroy_decompress(&info);
  return ok;
}

bool webp_decodes(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (features.has_animation || !pixels_allowed(static_cast<std::uint64_t>(features.width),
                                                static_cast<std::uint64_t>(features.height))) {
    return false;
  }
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height)) return false;
  // Decodes into one buffer allocated by libwebp, up to 64000000 bytes at the pixel limit, which
  // WebPFree must release.
  std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &width, &height);
  if (!pixels) return false;
  WebPFree(pixels);
  return true;
}

}  // namespace

std::optional<std::string> checked_image_mime(std::string_view bytes) {
  if (bytes.size() >= sizeof PNG_SIGNATURE && std::memcmp(bytes.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) == 0) {
    if (png_decodes(bytes)) return "image/png";
    return std::nullopt;
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    if (jpeg_decodes(bytes)) return "image/jpeg";
    return std::nullopt;
  }
  // Bytes 4 to 7 hold the RIFF size and are skipped here.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    if (webp_decodes(bytes)) return "image/webp";
  }
  return std::nullopt;
}

}  // namespace vexlo::agent
