// SPDX-License-Identifier: MIT
// clock.cpp - the timer tick: 18.2 ticks a second from the standard
// library's monotonic clock (or one the host gives), counted from program
// start.  The PC's tick count restarts at midnight; this one simply counts
// on, which is what the driver wants of it.
#include "model.h"

#include <chrono>

namespace {

pc_tick_source_fn tick_source;

std::uint64_t steady_ns()
{
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

pc_clock_fn now_ns = steady_ns;

// When the tick count began: taken at first use, which is before main
// (below) unless a host gives its own clock first, and again when it does.
std::uint64_t& start_ns()
{
    static std::uint64_t start = now_ns();
    return start;
}

const bool started_before_main = (start_ns(), true);

// The tick last counted and the clock's reading at which the next begins:
// a read before that needs no arithmetic.  A reading is kept only while the
// clock stays the one it came from; next_tick_ns 0 means none is.
std::uint32_t last_tick;
std::uint64_t next_tick_ns;

// 18.2 ticks a second is 182 ticks every 10^10 ns.
constexpr std::uint64_t tick_span_ns = 10000000000ULL;
constexpr std::uint64_t ticks_a_span = 182;

std::uint32_t count_ticks(std::uint64_t now)
{
    std::uint64_t elapsed = now - start_ns();
    std::uint64_t tick = elapsed / tick_span_ns * ticks_a_span + elapsed % tick_span_ns * ticks_a_span / tick_span_ns;
    // The first nanosecond of tick + 1: ceil((tick + 1) * span / 182).
    std::uint64_t next = tick + 1;
    std::uint64_t begins = next / ticks_a_span * tick_span_ns + (next % ticks_a_span * tick_span_ns + ticks_a_span - 1) / ticks_a_span;
    // A signal handler that reads the clock meanwhile finds no reading kept.
    next_tick_ns = 0;
    cpu_fence();
    last_tick = static_cast<std::uint32_t>(tick);
    cpu_fence();
    next_tick_ns = start_ns() + begins;
    return last_tick;
}

} // namespace

void pc_model_set_clock(pc_clock_fn fn)
{
    now_ns = fn != nullptr ? fn : steady_ns;
    next_tick_ns = 0;
    start_ns() = now_ns();
    count_ticks(start_ns()); // tick 0, and where tick 1 begins
}

void pc_model_set_tick_source(pc_tick_source_fn fn)
{
    tick_source = fn;
}

std::uint32_t pc_ticks()
{
    if (tick_source != nullptr)
        return tick_source();
    std::uint64_t now = now_ns();
    if (now >= next_tick_ns)
        return count_ticks(now);
    return last_tick;
}
