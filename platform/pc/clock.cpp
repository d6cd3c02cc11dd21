// clock.cpp - the timer tick: 18.2 ticks a second from the standard
// library's monotonic clock, counted from program start.  The PC's tick
// count restarts at midnight; this one simply counts on, which is what the
// driver wants of it.
#include "model.h"

#include <chrono>

namespace {

pc_tick_source_fn tick_source;

std::uint64_t now_ns()
{
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Taken when the program starts, before main.
const std::uint64_t start_ns = now_ns();

} // namespace

void pc_model_set_tick_source(pc_tick_source_fn fn)
{
    tick_source = fn;
}

std::uint32_t pc_ticks()
{
    if (tick_source != nullptr)
        return tick_source();
    // 18.2 ticks a second is 182 ticks every 10^10 ns.
    std::uint64_t elapsed = now_ns() - start_ns;
    return static_cast<std::uint32_t>(elapsed / 10000000000ULL * 182 + elapsed % 10000000000ULL * 182 / 10000000000ULL);
}
