#pragma once
// Short, memory-bound passes of one call worked side by side: the caller and
// a few parked helper threads take the parts of a pass in turn. A pass that
// reads and writes megabytes from one core is held to that core's share of
// the cache's bandwidth; parts on other cores each bring their own.
//
// The helpers are process-wide, started on first use and kept parked between
// passes. One pass has them at a time: a caller that finds them busy (another
// pass, or a part asking for a pass of its own) works all its parts itself,
// so a sweep running many evaluations at once never has more threads than
// its own plus the helpers. The caller always works parts too, so a pass ends
// even where no helper wakes (after a fork, say).
//
// Helpers only pay where their cores would idle otherwise: by default a pass
// has them only while the machine shows cores to spare for them (see
// SideThreadGate); where other processes keep the cores busy, every pass is
// worked by its caller alone and the helpers park.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/function_ref.h"

namespace vexlo {

// Helpers started by default: a few, since the passes are bound by memory.
constexpr std::size_t DEFAULT_SIDE_THREADS = 3;

// Works part(0) .. part(parts - 1), each once, on the caller and the helpers;
// returns when every part has returned. Every part runs even when one
// throws; the exception of the lowest-numbered failing part is rethrown.
void run_side_by_side(std::size_t parts, FunctionRef<void(std::size_t)> part);

// How many threads a pass started now may have at most, the caller included
// (1 when no helper is to be had).
std::size_t side_by_side_width() noexcept;

// How many parts to cut `units` of work into, each of at least `least`
// units: a few per thread, so the caller (which starts at once) and the
// helpers that wake first take the parts of those that wake late; 1 where
// there is no helper or too little work.
std::size_t side_by_side_parts(std::size_t units, std::size_t least) noexcept;

// Part k of `units` cut into `parts` even stretches in order: its first unit
// and the end.
struct PartRange {
  std::size_t first;
  std::size_t end;
};
constexpr PartRange side_by_side_range(std::size_t units, std::size_t parts, std::size_t k) noexcept {
  return {units * k / parts, units * (k + 1) / parts};
}

// A pass is to come shortly (a long loop is about to end): parked helpers
// look for it again, as they do after a pass, so it need not wait for them
// to wake. Costs a lock and a wake-up call; nothing when none is parked.
void expect_side_by_side() noexcept;

// When a pass may have the helpers: where the machine has cores to spare
// for them, or always (tests that must see them work).
enum class SideThreadsUse { where_cores_idle, always };

// Sets how many helpers there are (0: every pass is worked by its caller
// alone) and when they work; waits for a pass in progress, then stops the
// helpers it had. For tests and settings; results never depend on it.
void set_side_threads(std::size_t helpers, SideThreadsUse use = SideThreadsUse::where_cores_idle);

// What the gate reads of the machine.
struct MachineLoad {
  // Threads runnable on the whole machine at the reading, the reader
  // included; 0 where it could not be read.
  std::size_t runnable = 0;
  // CPUs this process may run on.
  std::size_t cpus = 1;
};

// The machine now: the running count of /proc/loadavg (a small file the
// kernel fills from one counter: a reading takes under 2 us, where
// /proc/stat's procs_running, the same figure in a text a hundred times
// longer, takes over 20) and this process's CPU set.
MachineLoad read_machine_load() noexcept;

// The running count ("5" of "1.84 3.01 5.26 5/277 31253") of a
// /proc/loadavg text; nothing where the text has no such field.
std::optional<std::size_t> loadavg_running(std::string_view text) noexcept;

// How many helpers a pass may have on a machine in `load` where `own_awake`
// of this process's helpers are awake (spinning or working, so counted
// among the runnable): all of `helpers` where the caller, the helpers and
// twice the other runnable threads fit in the CPUs, none otherwise (a share
// of them would still spin on cores others want). All where nothing was
// read.
std::size_t helpers_for_load(const MachineLoad& load, std::size_t helpers, std::size_t own_awake) noexcept;

// Whether passes have helpers, from readings of the machine taken at most
// every READ_EVERY_NS: they have them once two readings in a row showed
// room. Where a reading shows no room, passes go alone for a hold of random
// length that doubles with each reading in a row that finds no room:
// processes that all saw the same free cores would otherwise take them at
// once, see each other, leave them at once and come back in step.
// Safe to call from many threads; one of them reads at a time.
class SideThreadGate {
 public:
  using Reader = MachineLoad (*)();
  static constexpr std::int64_t READ_EVERY_NS = 2'000'000;
  static constexpr std::int64_t HOLD_LEAST_NS = 4'000'000;
  static constexpr unsigned MOST_DOUBLINGS = 5;

  // `seed`: of the holds' lengths (any value; processes should differ).
  SideThreadGate(Reader reader, std::uint64_t seed) noexcept;

  // The helpers a pass started at `now_ns` (a steady clock) may have, of
  // `helpers`, while `own_awake` of them are awake.
  std::size_t helpers(std::int64_t now_ns, std::size_t helpers, std::size_t own_awake) noexcept;

 private:
  void decide(std::int64_t now_ns, std::size_t helpers, std::size_t own_awake) noexcept;

  Reader reader_;
  std::atomic<bool> reading_{false};  // the turn to read
  std::atomic<std::int64_t> next_read_{0};
  std::atomic<bool> open_{false};
  // Under the turn.
  std::uint64_t random_;
  bool roomy_ = false;  // the last reading showed room
  unsigned doublings_ = 0;
};

}  // namespace vexlo
