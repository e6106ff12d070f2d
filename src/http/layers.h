#pragma once
// Layers around the routes. A layer takes the handler it wraps and returns the
// wrapped one; each layer added wraps every earlier one, so the first added is
// innermost. The application adds compression, then AuthMiddleware
// (auth_layer.h); the outer layers of the server variants wrap those.
#include <cstddef>
#include <functional>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace vexlo::http {

using Layer = std::function<Handler(Handler next)>;

// Smallest response body that is compressed.
inline constexpr std::size_t GZIP_MINIMUM_SIZE = 500;

// Whether an Accept-Encoding value admits gzip (a "gzip" or "*" coding whose
// q-value is not 0).
bool accepts_gzip(std::string_view accept_encoding);
// gzip (RFC 1952) of `data`.
std::string gzip_compress(std::string_view data);

// gzip for a whole response of at least `minimum_size` bytes when the client
// accepts it and the response names no Content-Encoding of its own. Streamed
// responses (event streams carry "Content-Encoding: identity") pass untouched
// and are never buffered.
Layer compression_layer(std::size_t minimum_size = GZIP_MINIMUM_SIZE);

// The handler wrapped by `layers`, the first of them innermost.
Handler wrap(Handler inner, const std::vector<Layer>& layers);

}  // namespace vexlo::http
