// clock.cpp - the timer tick: 18.2 ticks a second from a monotonic clock,
// counted from program start.  The PC's tick count restarts at midnight;
// this one simply counts on, which is what the driver wants of it.
#include "host.h"
#include "platform.h"

#include <ctime>

namespace {

tick_source_fn tick_source;

std::uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Taken when the program starts, before main.
const std::uint64_t start_ns = now_ns();

} // namespace

void host_set_tick_source(tick_source_fn fn)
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
