/*
 * Serves files from a web directory over two GET routes. Both handlers pass the request path
 * through resolve_inside, which yields a path only when it ends up under the root, and then
 * through file_response, which reads the whole file into memory and labels it by extension. An
 * empty optional from either step means no file to serve: the static route then answers 404, while
 * the fall-back route tries the index page unless the path led outside.
 */
#include "http/front_end.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace vexlo::http {

namespace fs = std::filesystem;

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Extensions are written in lower case with their dot, because media_type lowers only the file's
// side; an upper-case entry would never match.
constexpr MediaType MEDIA_TYPES[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
    {".map", "application/json"},          {".svg", "image/svg+xml"},
    {".png", "image/png"},                 {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
    {".webp", "image/webp"},               {".ico", "image/x-icon"},
    {".woff", "font/woff"},                {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                  {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},         {".oxle", "text/plain; charset=utf-8"},
};

// Compares whole path elements, not characters: /srv/web contains /srv/web/a.js but not
// /srv/web-old/a.js, which a text prefix test would accept. Equal paths count as inside.
bool is_within(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// weakly_canonical keeps a trailing separator as an empty last element.
fs::path without_empty_parts(const fs::path& path) {
  // Left in the base, an empty last element would be compared with a real name in the candidate,
  // and is_within would refuse every file below the root.
  fs::path clean;
  for (const fs::path& part : path) {
    if (!part.empty()) clean /= part;
  }
  return clean;
}

}  // namespace

std::string_view media_type(const fs::path& file) {
  const std::string extension = file.extension().string();
  for (const MediaType& entry : MEDIA_TYPES) {
    if (extension.size() == entry.extension.size() &&
        std::equal(extension.begin(), extension.end(), entry.extension.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  const fs::path base = without_empty_parts(fs::weakly_canonical(root, ec));
  if (ec) return std::nullopt;
  // An absolute text replaces the base, as joining paths does; it then has to
  // lie inside the root like any other.
  const fs::path joined = base / fs::path(std::string(relative));
  // Links and ".." are resolved before the containment test, so it judges where the path leads,
  // not how it is spelled. The weak form accepts a path that does not exist; file_response turns
  // that away later.
  const fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  const fs::path clean = without_empty_parts(resolved);
  if (!is_within(base, clean)) return std::nullopt;
  return clean;
}

std::optional<Response> file_response(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(file, ec);
  // The size is tested before any content is read; a file of exactly the limit still passes.
  if (ec || size > MAX_FRONT_END_FILE_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  Response response;
  response.body = std::move(content);
  response.headers.emplace_back("content-type", std::string(media_type(file)));
  return response;
}

void add_static_mount(Router& router, fs::path web_dir) {
  router.add(
      {"GET"}, std::string(STATIC_PREFIX) + "/{path:path}",
      [root = web_dir / "static"](Request& request) -> boost::asio::awaitable<Response> {
        const auto resolved = resolve_inside(root, request.path_param("path"));
        if (resolved) {
          if (auto response = file_response(*resolved)) co_return std::move(*response);
        }
        co_return detail_response(404, NOT_FOUND_DETAIL);
      },
      "static");
}

void add_spa_fallback(Router& router, fs::path web_dir) {
  router.add(
      {"GET"}, "/{path:path}",
      [web_dir = std::move(web_dir)](Request& request) -> boost::asio::awaitable<Response> {
        // A path leading outside gets a 404 at once and never reaches the index page below.
        const auto resolved = resolve_inside(web_dir, request.path_param("path"));
        if (!resolved) co_return detail_response(404, FILE_NOT_FOUND_DETAIL);
        std::error_code ec;
        if (fs::is_regular_file(*resolved, ec)) {
          if (auto response = file_response(*resolved)) co_return std::move(*response);
        }
        // Reached for a directory, a missing name such as a client-side route, or a file that
        // file_response declined. The index is looked up on each request.
        if (auto index = file_response(web_dir / INDEX_FILE)) co_return std::move(*index);
        co_return detail_response(404, FILE_NOT_FOUND_DETAIL);
      },
      "serve_spa");
}

}  // namespace vexlo::http
