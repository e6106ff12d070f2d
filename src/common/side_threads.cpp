#include "common/side_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vexlo {

namespace {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How long a helper keeps looking for the next pass before it parks: the
// passes of one evaluation come up to a few hundred microseconds apart, and
// a parked thread takes tens of microseconds to wake.
constexpr auto SPIN_BEFORE_PARKING = std::chrono::microseconds(500);

// Parts per thread of a pass (see side_by_side_parts).
constexpr std::size_t PARTS_PER_THREAD = 4;

// A pass's parts are claimed through one word: the pass number above, the
// next part below, so a helper that read an older pass can never claim a
// part of the current one.
constexpr unsigned PART_BITS = 32;
constexpr std::uint64_t PART_MASK = (std::uint64_t{1} << PART_BITS) - 1;

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t cpus_of_process() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::uint64_t next_random(std::uint64_t& state) noexcept {
  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Set once the helpers are gone at exit: a pass asked for later (by an
// object destroyed after them) is worked by its caller.
bool side_threads_gone = false;

class SideThreads {
 public:
  ~SideThreads() {
    stop_helpers();
    side_threads_gone = true;
  }

  void run(std::size_t parts, FunctionRef<void(std::size_t)> part) {
    if (parts == 0) return;
    if (parts == 1 || parts >= PART_MASK || helpers_now() == 0 || busy_.exchange(true, std::memory_order_acquire)) {
      run_alone(parts, part);
      return;
    }
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy.store(false, std::memory_order_release); }
    } release{busy_};
    start_helpers();
    // The new pass is opened closed (no part left to claim) before its
    // fields change: a helper still claiming in the pass before sees the
    // word move and finds nothing, whatever it read of the fields.
    const std::uint64_t pass = ((ticket_.load(std::memory_order_relaxed) >> PART_BITS) + 1) & PART_MASK;
    ticket_.store((pass << PART_BITS) | PART_MASK, std::memory_order_relaxed);
    parts_.store(parts, std::memory_order_release);
    job_ = part;
    done_.store(0, std::memory_order_relaxed);
    failed_part_ = parts;
    failure_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ticket_.store(pass << PART_BITS, std::memory_order_release);
    }
    // One parked helper is woken here, and each wakes the next (see
    // helper): waking them all at once holds the caller in the call.
    wake_.notify_one();
    work(pass);
    while (done_.load(std::memory_order_acquire) != parts) cpu_relax();
    if (failure_) std::rethrow_exception(failure_);
  }

  std::size_t width() noexcept { return helpers_now() + 1; }

  // The helpers a pass may have now.
  std::size_t helpers_now() noexcept {
    const std::size_t wanted = wanted_.load(std::memory_order_relaxed);
    if (wanted == 0 || always_.load(std::memory_order_relaxed)) return wanted;
    return gate_.helpers(steady_now_ns(), wanted, awake_.load(std::memory_order_relaxed));
  }

  void nudge() noexcept {
    if (helpers_now() == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++nudges_;
    }
    wake_.notify_one();
  }

  static void run_alone(std::size_t parts, FunctionRef<void(std::size_t)> part) {
    std::exception_ptr failure;
    for (std::size_t k = 0; k < parts; ++k) {
      try {
        part(k);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  void set(std::size_t helpers, SideThreadsUse use) {
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    stop_helpers();
    wanted_.store(helpers, std::memory_order_relaxed);
    always_.store(use == SideThreadsUse::always, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
  }

 private:
  // Claims and works parts of `pass` until none is left.
  void work(std::uint64_t pass) {
    for (;;) {
      std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
      if ((ticket >> PART_BITS) != pass) return;
      const std::size_t parts = parts_.load(std::memory_order_acquire);
      const std::size_t k = ticket & PART_MASK;
      if (k >= parts) return;
      if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
      try {
        job_(k);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (k < failed_part_) {
          failed_part_ = k;
          failure_ = std::current_exception();
        }
      }
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  // `seen`: the last pass before the helper was started (the pass that
  // starts it comes after).
  void helper(std::uint64_t seen) {
    // Counted awake from here until it parks or ends: an awake helper is
    // one of the machine's runnable threads the gate must not count as
    // another's.
    awake_.fetch_add(1, std::memory_order_relaxed);
    struct Asleep {
      std::atomic<std::size_t>& awake;
      ~Asleep() { awake.fetch_sub(1, std::memory_order_relaxed); }
    } asleep{awake_};
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + SPIN_BEFORE_PARKING;
      std::uint64_t pass = seen;
      for (unsigned turn = 0; (pass = ticket_.load(std::memory_order_acquire) >> PART_BITS) == seen; ++turn) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        if ((turn & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
        cpu_relax();
      }
      if (pass == seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t nudged = nudges_;
        awake_.fetch_sub(1, std::memory_order_relaxed);
        wake_.wait(lock, [&] {
          return stopping_.load(std::memory_order_relaxed) ||
                 (ticket_.load(std::memory_order_acquire) >> PART_BITS) != seen || nudges_ != nudged;
        });
        awake_.fetch_add(1, std::memory_order_relaxed);
        if (stopping_.load(std::memory_order_relaxed)) return;
        pass = ticket_.load(std::memory_order_acquire) >> PART_BITS;
        lock.unlock();
        wake_.notify_one();
        // Nudged: look for the pass to come.
        if (pass == seen) continue;
      }
      seen = pass;
      work(pass);
    }
  }

  // Under busy_.
  void start_helpers() {
    const std::size_t wanted = wanted_.load(std::memory_order_relaxed);
    const std::uint64_t seen = ticket_.load(std::memory_order_relaxed) >> PART_BITS;
    while (helpers_.size() < wanted) {
      try {
        helpers_.emplace_back([this, seen] { helper(seen); });
      } catch (const std::system_error&) {
        // No thread to be had: the passes go on with fewer helpers.
        wanted_.store(helpers_.size(), std::memory_order_relaxed);
        break;
      }
    }
  }

  // Under busy_ (or at exit).
  void stop_helpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) {
      if (t.joinable()) t.join();
    }
    helpers_.clear();
    stopping_.store(false, std::memory_order_relaxed);
  }

  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> wanted_{std::min<std::size_t>(
      DEFAULT_SIDE_THREADS, std::max<std::size_t>(1, std::thread::hardware_concurrency()) - 1)};
  std::atomic<bool> always_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> awake_{0};
  SideThreadGate gate_{read_machine_load,
                       static_cast<std::uint64_t>(steady_now_ns()) ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t nudges_ = 0;  // under mutex_
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<std::size_t> parts_{0};
  std::atomic<std::size_t> done_{0};
  // Read by helpers only after claiming a part of the current pass.
  FunctionRef<void(std::size_t)> job_;
  std::size_t failed_part_ = 0;
  std::exception_ptr failure_;
};

SideThreads& side_threads() {
  static SideThreads threads;
  return threads;
}

}  // namespace

void run_side_by_side(std::size_t parts, FunctionRef<void(std::size_t)> part) {
  if (side_threads_gone) {
    SideThreads::run_alone(parts, part);
    return;
  }
  side_threads().run(parts, part);
}

std::size_t side_by_side_width() noexcept { return side_threads_gone ? 1 : side_threads().width(); }

void expect_side_by_side() noexcept {
  if (!side_threads_gone) side_threads().nudge();
}

std::size_t side_by_side_parts(std::size_t units, std::size_t least) noexcept {
  const std::size_t width = side_by_side_width();
  if (width < 2 || least == 0) return 1;
  return std::max<std::size_t>(1, std::min(width * PARTS_PER_THREAD, units / least));
}

void set_side_threads(std::size_t helpers, SideThreadsUse use) {
  if (!side_threads_gone) side_threads().set(helpers, use);
}

std::optional<std::size_t> loadavg_running(std::string_view text) noexcept {
  // "load1 load5 load15 running/threads last-pid": the fourth field.
  std::size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::size_t running = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    if (digits == 9) return std::nullopt;
    running = running * 10 + static_cast<std::size_t>(text[at] - '0');
  }
  if (digits == 0 || at >= text.size() || text[at] != '/') return std::nullopt;
  return running;
}

MachineLoad read_machine_load() noexcept {
  // The CPU set is read once: a process is rarely moved, and where it is,
  // the running count still says whether others want the cores.
  static const std::size_t cpus = cpus_of_process();
  // Kept open: a read from the start gives the counts of that moment, in a
  // quarter of the time of opening the file again.
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  MachineLoad load;
  load.cpus = cpus;
  if (fd < 0) return load;
  char text[128];
  const ssize_t got = ::pread(fd, text, sizeof(text), 0);
  if (got <= 0) return load;
  if (const auto running = loadavg_running(std::string_view(text, static_cast<std::size_t>(got)))) {
    load.runnable = *running;
  }
  return load;
}

std::size_t helpers_for_load(const MachineLoad& load, std::size_t helpers, std::size_t own_awake) noexcept {
  if (helpers == 0 || load.runnable == 0) return helpers;
  // The caller is the reader, one of the runnable; awake helpers are ours.
  const std::size_t ours = 1 + std::min(own_awake, load.runnable - 1);
  const std::size_t others = load.runnable - ours;
  // Each other thread counts twice: beside its core it takes a share of the
  // memory and caches the passes are bound by (with five of fifteen cores
  // free, three helpers made an evaluation slower, not faster).
  return 2 * others + 1 + helpers <= load.cpus ? helpers : 0;
}

SideThreadGate::SideThreadGate(Reader reader, std::uint64_t seed) noexcept : reader_(reader), random_(seed) {}

std::size_t SideThreadGate::helpers(std::int64_t now_ns, std::size_t helpers, std::size_t own_awake) noexcept {
  if (helpers == 0) return 0;
  if (now_ns >= next_read_.load(std::memory_order_relaxed) && !reading_.exchange(true, std::memory_order_acquire)) {
    if (now_ns >= next_read_.load(std::memory_order_relaxed)) decide(now_ns, helpers, own_awake);
    reading_.store(false, std::memory_order_release);
  }
  return open_.load(std::memory_order_relaxed) ? helpers : 0;
}

void SideThreadGate::decide(std::int64_t now_ns, std::size_t helpers, std::size_t own_awake) noexcept {
  const bool open = open_.load(std::memory_order_relaxed);
  if (helpers_for_load(reader_(), helpers, own_awake) == helpers) {
    if (open) {
      // Room while helped: the cores were free to take.
      doublings_ = 0;
    } else if (roomy_) {
      open_.store(true, std::memory_order_relaxed);
    } else {
      // One reading may catch a moment between others' bursts.
      roomy_ = true;
    }
    next_read_.store(now_ns + READ_EVERY_NS, std::memory_order_relaxed);
    return;
  }
  roomy_ = false;
  const std::int64_t hold = HOLD_LEAST_NS << doublings_;
  const auto jitter = static_cast<std::int64_t>(next_random(random_) % static_cast<std::uint64_t>(hold));
  doublings_ = std::min(doublings_ + 1, MOST_DOUBLINGS);
  open_.store(false, std::memory_order_relaxed);
  // No reading within the hold: passes go alone until it ends.
  next_read_.store(now_ns + hold + jitter, std::memory_order_relaxed);
}

}  // namespace vexlo
