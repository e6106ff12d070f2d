#pragma once
// The front-end files: the static mount "/static" and the single-page
// fall-back `serve_spa`, the last route, which answers every GET no earlier
// route took with the named file of the web directory or its index.html.
// A path that resolves (links and ".." followed) outside the directory is
// refused with 404 "File not found".
#include <filesystem>
#include <optional>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace vexlo::http {

inline constexpr std::string_view FILE_NOT_FOUND_DETAIL = "File not found";
inline constexpr std::string_view STATIC_PREFIX = "/static";
inline constexpr std::string_view INDEX_FILE = "index.html";
// Front-end files are small; a larger one is refused rather than read whole.
inline constexpr std::uintmax_t MAX_FRONT_END_FILE_BYTES = 64ull << 20;

// The media type of a front-end file by its extension.
std::string_view media_type(const std::filesystem::path& file);

// `relative` (a request path without its leading "/") under `root`, resolved;
// nothing when it leads outside the resolved root.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative);

// The file as a response; nothing when it cannot be read.
std::optional<Response> file_response(const std::filesystem::path& file);

// GET "/static/{path:path}": files under web_dir/static by their names.
void add_static_mount(Router& router, std::filesystem::path web_dir);
// GET "/{path:path}", `serve_spa`.
void add_spa_fallback(Router& router, std::filesystem::path web_dir);

}  // namespace vexlo::http
