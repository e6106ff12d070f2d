// The guarded inline evaluation of the study, Oxle and saved-run routes, and
// the watched wait that the inline backtest shares with it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "common/errors.h"
#include "foundation/server/task_runner.h"
#include "http/application.h"
#include "http/routes/run_routes.h"
#include "worker/studies/study_jobs.h"

namespace vexlo::http {

namespace asio = boost::asio;

namespace {

struct WatchState {
  explicit WatchState(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool done = false;  // only touched on the loop
  std::optional<Json> value;
  std::exception_ptr failure;
};

}  // namespace

Response _oxle_error_response(std::exception_ptr failure) {
  worker::StudyJobReply reply = worker::study_job_error_reply(std::move(failure));
  Response response = json_response(reply.body, reply.status);
  if (reply.retry_after) response.set_header("Retry-After", *reply.retry_after);
  return response;
}

asio::awaitable<Json> run_watched(Application& app, Request& request, std::shared_ptr<worker::Cancellation> cancel,
                                  asio::awaitable<Json> task) {
  (void)app;
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<WatchState>(loop);
  // Spawned apart from the request, so that the run always completes into
  // `state`, even when the request is dropped meanwhile.
  asio::co_spawn(loop, std::move(task), [state](std::exception_ptr failure, Json value) {
    if (failure) {
      state->failure = failure;
    } else {
      state->value = std::move(value);
    }
    state->done = true;
    state->timer.cancel();
  });
  // A request dropped while it waits (the connection's end, shutdown) never
  // abandons the thread silently: the run is told to stop.
  struct Shield {
    const std::shared_ptr<WatchState>& state;
    const std::shared_ptr<worker::Cancellation>& cancel;
    ~Shield() {
      if (!state->done) cancel->set();
    }
  } shield{state, cancel};
  const auto poll = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(DISCONNECT_POLL_SECONDS));
  while (!state->done) {
    state->timer.expires_after(poll);
    boost::system::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (state->done) break;
    if (request.disconnected()) cancel->set();
  }
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

asio::awaitable<Json> run_watched(Application& app, Request& request, std::shared_ptr<worker::Cancellation> cancel,
                                  std::function<Json()> work) {
  asio::awaitable<Json> task = foundation::run_blocking(app.blocking_pool(), std::move(work));
  co_return co_await run_watched(app, request, std::move(cancel), std::move(task));
}

asio::awaitable<InlineOutcome> _isolated_inline(Application& app, Request& request, Json body,
                                                worker::InlineOptions options) {
  std::shared_ptr<worker::InlineTask> task = app.inline_evaluations().admit(std::move(body), std::move(options));
  if (!task) co_return InlineOutcome{std::nullopt, detail_response(429, worker::INLINE_BUSY_MESSAGE)};
  std::function<Json()> work = [task] { return task->run(); };
  std::shared_ptr<worker::Cancellation> cancel = task->cancel();
  task.reset();  // the worker thread holds it until it returns
  std::exception_ptr failure;
  try {
    Json result = co_await run_watched(app, request, std::move(cancel), std::move(work));
    co_return InlineOutcome{std::move(result), Response{}};
  } catch (const InvalidInputError&) {  // OxleError and every other value error
    failure = std::current_exception();
  }
  co_return InlineOutcome{std::nullopt, _oxle_error_response(failure)};
}

}  // namespace vexlo::http
