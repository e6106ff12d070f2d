// The local command reader (`body`) and `canonical_id`: the byte budget as
// the body streams in, the strict JSON text and the request model.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app_fixture.h"
#include "http/body_reader.h"
#include "http/errors.h"

namespace vexlo::http::testing {
namespace {

namespace asio = boost::asio;

// Checks how a request body is bounded, parsed and held to a model, and which identifiers count as
// canonical. Most body tests run the reader's coroutine on a local io_context; where the amount
// read matters, the request wraps an in-memory stream that counts its pulls. The socket test sends
// the same kinds of body through a running application, where declared lengths and chunked framing
// come into play. The model here keeps unknown keys, so the budget tests that share it are decided
// by size alone.
const foundation::ModelSpec& any_model() {
  static const foundation::ModelSpec model{"Any", {foundation::any_field("a")}, foundation::ExtraKeys::Keep, {}, {}};
  return model;
}

// A body delivered in fixed pieces, counting how many were pulled.
class ChunkedBody final : public BodyStream {
 public:
  // The declared length is reported as given and never compared with the text, so a test can
  // announce more bytes than it holds.
  ChunkedBody(std::string text, std::size_t piece, std::optional<std::uint64_t> declared)
      : text_(std::move(text)), piece_(piece), declared_(declared) {}
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  // A pull past the end returns nothing and is not counted. The last piece may be shorter: 100
  // bytes in pieces of 30 come as 30, 30, 30 and 10. The piece size must be above zero, or the
  // offset would never advance.
  asio::awaitable<std::optional<std::string>> next_chunk() override {
    if (offset_ >= text_.size()) co_return std::nullopt;
    ++pulled;
    std::string chunk = text_.substr(offset_, piece_);
    offset_ += chunk.size();
    co_return chunk;
  }
  // True as soon as the last piece is handed out, before the pull that reports the end.
  bool at_end() const override { return offset_ >= text_.size(); }
  int pulled = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::optional<std::uint64_t> declared_;
  std::size_t offset_ = 0;
};

// A JSON object of exactly `size` bytes.
std::string object_of_size(std::size_t size) {
  // The wrapping takes 6 + 2 = 8 bytes, so the size must be at least 8: the subtraction below is
  // unsigned and would wrap around.
  const std::string head = "{\"a\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Runs one coroutine to its end on the calling thread; an exception thrown inside it comes out of
// the future's get().
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped. Without the restart, a second call on the same
  // context would run nothing and get() would wait forever.
  io.restart();
  io.run();
  return future.get();
}

// Returns the message of the refusal, so that callers can compare the text. An accepted body is
// recorded as a failure and gives an empty string.
std::string refusal(asio::io_context& io, Request& request, std::size_t limit, int expected_status) {
  try {
    run(io, body(request, any_model(), limit));
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), expected_status) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

// The request owns the stream; the pointer handed out is for reading the counters and is valid
// only while that request lives.
Request streamed(std::string text, std::size_t piece, std::optional<std::uint64_t> declared, ChunkedBody** out) {
  auto stream = std::make_unique<ChunkedBody>(std::move(text), piece, declared);
  *out = stream.get();
  return Request(RequestHead{.method = "POST", .path = "/x"}, std::move(stream));
}

TEST(LocalCommandBody, ExactBudgetIsReadOneByteMoreIsRefused) {
  asio::io_context io;
  ChunkedBody* stream = nullptr;
  Request exact = streamed(object_of_size(LOCAL_COMMAND_MAX_BYTES), 65536, std::nullopt, &stream);
  // The text value is the whole budget less the 8 bytes of JSON around it, which shows that
  // nothing was cut off.
  EXPECT_EQ(run(io, body(exact, any_model()))["a"].get<std::string>().size(), LOCAL_COMMAND_MAX_BYTES - 8);

  Request over = streamed(object_of_size(LOCAL_COMMAND_MAX_BYTES + 1), 65536, std::nullopt, &stream);
  EXPECT_EQ(refusal(io, over, LOCAL_COMMAND_MAX_BYTES, 413),
            "Local command exceeds the 2 MiB budget; import bulk contexts separately.");

  // Refused as soon as the running total passed the budget: 32 pieces fill
  // it, the 33rd passes it, and nothing after that one is pulled.
  Request longer = streamed(object_of_size(LOCAL_COMMAND_MAX_BYTES + 100'000), 65536, std::nullopt, &stream);
  // This text makes 34 pieces, so stopping after the 33rd leaves 34,464 bytes in the stream.
  refusal(io, longer, LOCAL_COMMAND_MAX_BYTES, 413);
  EXPECT_EQ(stream->pulled, 33);
  EXPECT_FALSE(stream->at_end());
  EXPECT_FALSE(longer.body_complete());
}

TEST(LocalCommandBody, DeclaredLengthOverTheBudgetIsRefusedBeforeReading) {
  asio::io_context io;
  ChunkedBody* stream = nullptr;
  // Only 100 bytes are really there, far below the limit, so the refusal can come from nothing but
  // the declared length, one byte over.
  Request declared = streamed(object_of_size(100), 10, 1'500'001, &stream);
  EXPECT_EQ(refusal(io, declared, 1'500'000, 413),
            "Local command exceeds the 1 MiB budget; import bulk contexts separately.");
  EXPECT_EQ(stream->pulled, 0);
}

TEST(LocalCommandBody, BudgetNames) {
  EXPECT_EQ(local_command_budget_message(2'097'152), "Local command exceeds the 2 MiB budget; import bulk contexts separately.");
  EXPECT_EQ(local_command_budget_message(1'500'000), "Local command exceeds the 1 MiB budget; import bulk contexts separately.");
  EXPECT_EQ(local_command_budget_message(1'048'576), "Local command exceeds the 1 MiB budget; import bulk contexts separately.");
  EXPECT_EQ(local_command_budget_message(2048), "Local command exceeds the 2 KiB budget; import bulk contexts separately.");
  EXPECT_EQ(local_command_budget_message(100), "Local command exceeds the 100-byte budget; import bulk contexts separately.");
}

TEST(LocalCommandBody, TextThatIsNoValidCommand) {
  asio::io_context io;
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{"},
      {"NaN", "{\"a\": NaN}"},
      {"Infinity", "{\"a\": Infinity}"},
      {"-Infinity", "{\"a\": -Infinity}"},
      {"past the double range", "{\"a\": 1e999}"},
      {"a whole number past 64 bits", "{\"a\": 123456789012345678901234567890}"},
      {"no object", "[1, 2]"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Request request = Request::with_body(RequestHead{.method = "POST", .path = "/x"}, c.text);
    const std::string message = refusal(io, request, LOCAL_COMMAND_MAX_BYTES, 422);
    EXPECT_TRUE(message.starts_with("Invalid local command: ")) << c.name << ": " << message;
    // Some reason must follow the prefix; the prefix alone does not pass.
    EXPECT_GT(message.size(), std::string("Invalid local command: ").size()) << c.name;
  }
  // With unknown keys refused, the valid "a" does not save the body, and the message names the
  // offending key "b" right after the prefix.
  const foundation::ModelSpec strict{"Strict", {foundation::text_field("a").require()}, foundation::ExtraKeys::Refuse,
                                     {}, {}};
  Request extra = Request::with_body(RequestHead{.method = "POST", .path = "/x"}, "{\"a\": \"x\", \"b\": 1}");
  try {
    run(io, body(extra, strict));
    ADD_FAILURE() << "accepted";
  } catch (const UnprocessableRequest& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid local command: b: ")) << e.what();
  }
}

TEST(LocalCommandBody, OverTheSocket) {
  AppHarness harness;
  auto client = harness.client();
  ClientResponse accepted = client->post_json("/plain/command", Json{{"name", "go"}});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.json(), (Json{{"name", "go"}}));
  // The declared length alone refuses the body: none of it is ever sent.
  const std::string answer = client->raw_exchange(
      "POST /plain/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2097153\r\n\r\n",
      "budget; import bulk contexts separately.\"}", 10.0);
  EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
  EXPECT_NE(answer.find("2 MiB"), std::string::npos);
  // A chunked body is counted as it streams.
  std::string chunked = "POST /plain/command?limit=1500000 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 500,000 bytes are 7a120 in hexadecimal, the chunk size written below. Three such chunks reach
  // the limit of 1,500,000 exactly and the single byte after them passes it. No closing
  // zero-length chunk is sent, so the answer has to come before the body ends.
  const std::string piece(500'000, 'x');
  for (int i = 0; i < 3; ++i) chunked += "7a120\r\n" + piece + "\r\n";
  chunked += "1\r\nx\r\n";
  const std::string refused = client->raw_exchange(chunked, "budget; import bulk contexts separately.\"}", 10.0);
  EXPECT_NE(refused.find("HTTP/1.1 413"), std::string::npos) << refused.substr(0, 200);
  EXPECT_NE(refused.find("1 MiB"), std::string::npos);
  EXPECT_EQ(client->post_json("/plain/command", Json{{"name", 1}}).status, 422);
  // A client that sends its whole oversized body before it reads still gets
  // the refusal: the server drops the rest instead of resetting the
  // connection under it.
  for (int i = 0; i < 3; ++i) {
    // Each body is about 16 MiB, eight times the budget.
    const ClientResponse large = client->send("POST", "/plain/command", {}, object_of_size(8 * LOCAL_COMMAND_MAX_BYTES));
    EXPECT_EQ(large.status, 413) << large.body;
    EXPECT_EQ(large.detail(), "Local command exceeds the 2 MiB budget; import bulk contexts separately.");
  }
}

TEST(CanonicalId, OnlyTheLowerCaseHyphenatedForm) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  EXPECT_EQ(canonical_id(Json(id)), id);
  // The version digit is not checked: a UUID of zeros has the right form and is accepted.
  EXPECT_EQ(canonical_id(std::string_view("00000000-0000-0000-0000-000000000000")),
            "00000000-0000-0000-0000-000000000000");
  // Each entry breaks one part of the form: letter case, braces, missing hyphens, a prefix, one
  // digit too few or too many. The seventh keeps the full 36 characters but has a digit in place
  // of the last hyphen, so a length check alone would let it through. The last three are not texts
  // at all.
  const Json refused[] = {Json("123E4567-E89B-42D3-A456-426614174000"),
                          Json("{123e4567-e89b-42d3-a456-426614174000}"),
                          Json("123e4567e89b42d3a456426614174000"),
                          Json("urn:uuid:123e4567-e89b-42d3-a456-426614174000"),
                          Json("123e4567-e89b-42d3-a456-42661417400"),
                          Json("123e4567-e89b-42d3-a456-4266141740000"),
                          Json("123e4567-e89b-42d3-a4561426614174000"),
                          Json("g23e4567-e89b-42d3-a456-426614174000"),
                          Json(),
                          Json(5),
                          Json::array({id})};
  for (const Json& value : refused) {
    try {
      canonical_id(value);
      ADD_FAILURE() << value.dump();
    } catch (const UnprocessableRequest& e) {
      EXPECT_STREQ(e.what(), "A canonical UUID is required.");
      EXPECT_EQ(e.status(), 422);
    }
  }
  AppHarness harness;
  // Through a route, the same refusal reaches the client as a 422 with the same text.
  const ClientResponse response = harness.client()->get("/plain/canonical/ABC");
  EXPECT_EQ(response.status, 422);
  EXPECT_EQ(response.detail(), "A canonical UUID is required.");
}

}  // namespace
}  // namespace vexlo::http::testing
