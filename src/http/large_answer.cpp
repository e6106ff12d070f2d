/*
 * Serializes a JSON record into a response and moves the freeing of large records to a thread
 * pool.
 */
#include "http/large_answer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/heap_release.h"

namespace vexlo::http {

Response large_json_response(Json value, boost::asio::thread_pool& pool, int status) {
  Response response = json_response(value, status);
  if (response.body.size() >= LARGE_ANSWER_BYTES) {
    boost::asio::post(pool, [record = std::move(value)]() mutable {
      // Emptied explicitly so the tree is freed before release_free_heap runs, not afterwards with
      // the closure.
      record = Json();
      release_free_heap();
    });
  }
  return response;
}

}  // namespace vexlo::http
