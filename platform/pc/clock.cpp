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

} // namespace

void pc_model_set_clock(pc_clock_fn fn)
{
    now_ns = fn != nullptr ? fn : steady_ns;
    start_ns() = now_ns();
}

void pc_model_set_tick_source(pc_tick_source_fn fn)
{
    tick_source = fn;
}

std::uint32_t pc_ticks()
{
    if (tick_source != nullptr)
        return tick_source();
    // 18.2 ticks a second is 182 ticks every 10^10 ns.
    std::uint64_t elapsed = now_ns() - start_ns();
    return static_cast<std::uint32_t>(elapsed / 10000000000ULL * 182 + elapsed % 10000000000ULL * 182 / 10000000000ULL);
}
