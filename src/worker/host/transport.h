#pragma once
// The JSON text that crosses a worker's pipes: the parent's piecewise request
// encoder and the strict decoder both sides read with. Both stand on the common
// JSON reader and writer; only the piece boundaries, the nesting limit and the
// finite-number rule are the transport's own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/json.h"

namespace vexlo::worker {

inline constexpr std::size_t PACKET_BYTES = 262144;       // largest D payload
inline constexpr std::size_t MAX_FRAME_BYTES = PACKET_BYTES + 1;  // kind byte plus payload
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
inline constexpr std::size_t TEXT_RUN_CODE_POINTS = 4096;  // one piece of a long text
inline constexpr std::size_t SMALL_OBJECT_MEMBERS = 16;    // written in one piece below these sizes
inline constexpr std::size_t SMALL_OBJECT_TEXT = 128;
inline constexpr std::size_t READ_DEPTH = 512;
inline constexpr std::size_t PARALLEL_ELEMENTS = 4096;     // a shorter list is encoded on one thread

using PieceSink = FunctionRef<void(std::string_view)>;

// Compact ASCII JSON of `value` in pieces, none longer than PACKET_BYTES.
// Refuses (InvalidInputError) nesting past MAX_JSON_DEPTH, non-finite floats and
// values of no JSON kind; earlier pieces have then already been delivered.
void json_parts(const Json& value, PieceSink sink);

// A member of a request object encoded once, as json_parts delivers it there,
// to be delivered again for each request that carries it: the pieces (and so
// the frames they are packed into) are exactly those of encoding it in place.
// Refuses what json_parts refuses, at construction.
// With `threads` above 1, the elements of a long list are encoded on that many
// threads at once, each into its own slice; the text and pieces are the same.
class EncodedMember {
 public:
  EncodedMember(std::string key, const Json& value, unsigned threads = 1);
  const std::string& key() const noexcept { return key_; }
  std::size_t bytes() const noexcept;
  void replay(PieceSink sink) const;

 private:
  // Consecutive pieces: their text and where each ends in it.
  struct Slice {
    std::string text;
    std::vector<std::size_t> ends;
  };
  void encode_list(const Json& list, unsigned threads);

  std::string key_;
  std::vector<Slice> slices_;
};

// json_parts of `body` (an object) in which the member `member.key()` holds
// `member`'s value; the body's own value under that key is not read. The
// value must be structured: a request holding it is never written as one
// small flat piece.
void json_parts_with(const Json& body, const EncodedMember& member, PieceSink sink);

// Standard JSON over UTF-8, refusing NaN, the infinities and overflowing floats
// with the OxleError "Worker transport requires finite JSON numbers."; duplicate keys keep the
// last value; a whole number past 64 bits is kept exact (big_integer_json), as
// the writers above send it. Malformed text fails with the common reader's
// InvalidInputError.
Json strict_loads(std::string_view bytes);

// strict_loads of a text that arrives in pieces (a request on a child's input
// pipe): the candle rows at the head of a backtest request are read as their
// text comes, while the rest is still on its way; the rest once it is whole.
// The value and every refusal are those of strict_loads over the whole text.
//
//   ArrivingText request;
//   while (more) { text.append(piece); request.advance(text); }
//   Json value = request.finish(text);
class ArrivingText {
 public:
  ArrivingText();
  ~ArrivingText();
  ArrivingText(const ArrivingText&) = delete;
  ArrivingText& operator=(const ArrivingText&) = delete;
  // All the text so far: each call's text begins with the one before.
  void advance(std::string_view received);
  // strict_loads of the whole text (which begins with every text before);
  // called once.
  Json finish(std::string_view whole);

 private:
  struct Rows;
  std::unique_ptr<Rows> rows_;
};

// strict_loads of a backtest reply `{"result":{...},...}` for a caller that
// keeps of the result's lists named in `elided` only their lengths: each comes
// back as a list of as many nulls, read and checked but never built. Nothing
// when the text is not of that shape or holds anything the reader leaves to
// strict_loads (every text strict_loads refuses among them); the caller then
// reads the text with strict_loads.
std::optional<Json> reply_summary_loads(std::string_view bytes, std::span<const std::string_view> elided);

// Frees `value`, each of its members that is a list of no nested values (the
// lists of nulls reply_summary_loads gives) element by element: the JSON
// library frees a list by first moving every element onto a stack of its own,
// which for a long run's equity is a hundred thousand moves.
void free_flat_lists(Json&& value);

}  // namespace vexlo::worker
