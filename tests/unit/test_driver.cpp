// SPDX-License-Identifier: MIT
// The serial driver against the PC model, with a scripted line: the register
// sequences it writes, the interrupt flag around them, the ring and the
// time-out of com_read.  Each test starts from a machine just powered up.
#include "pc_line.h"
#include "platform.h"
#include "scripted_line.h"
#include "serial.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int failures;

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);       \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

#define CHECK_EQ(a, b)                                                                 \
    do {                                                                               \
        long long va_ = static_cast<long long>(a), vb_ = static_cast<long long>(b);    \
        if (va_ != vb_) {                                                              \
            std::printf("%s:%d: %s == %lld, expected %s == %lld\n", __FILE__, __LINE__, \
                        #a, va_, #b, vb_);                                             \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

struct io_event {
    char dir;
    std::uint16_t port;
    std::uint8_t value;
    bool interrupts;
    bool operator==(const io_event& o) const
    {
        return dir == o.dir && port == o.port && value == o.value && interrupts == o.interrupts;
    }
};

std::vector<io_event> trace;

// Bytes the far end sends while the next access to `arrive_at` is under
// way, inside that instruction.
std::uint16_t arrive_at;
std::string arriving;
void receive(int com, const std::string& bytes);

void record(char dir, std::uint16_t port, std::uint8_t value, bool interrupts)
{
    trace.push_back({dir, port, value, interrupts});
    if (port == arrive_at && !arriving.empty()) {
        std::string bytes = arriving;
        arriving.clear();
        std::size_t before = trace.size();
        receive(0, bytes);
        CHECK_EQ(trace.size(), before); // no handler ran inside the instruction
    }
}

void check_trace(const std::vector<io_event>& expected, int line)
{
    bool same = trace == expected;
    if (!same) {
        std::printf("%s:%d: I/O sequence differs\n  got:     ", __FILE__, line);
        for (auto& e : trace)
            std::printf(" %c%03X=%02X%s", e.dir, e.port, e.value, e.interrupts ? "" : "(cli)");
        std::printf("\n  expected:");
        for (auto& e : expected)
            std::printf(" %c%03X=%02X%s", e.dir, e.port, e.value, e.interrupts ? "" : "(cli)");
        std::printf("\n");
        ++failures;
    }
}

constexpr bool cli = false, sti = true;

// Run `fn` with standard error going to a pipe; return what it wrote.
template <typename F>
std::string capture_stderr(F fn)
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    int saved = dup(2);
    dup2(p[1], 2);
    fn();
    dup2(saved, 2);
    close(saved);
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return out;
}

// Bytes from the far end: queued on the line, then the model takes the
// interrupts as it would on arrival.
void receive(int com, const std::string& bytes)
{
    scripted_receive(com, bytes);
}

std::string drain(std::int16_t port)
{
    std::string got;
    int byte;
    while ((byte = com_getc(port)) >= 0)
        got.push_back(static_cast<char>(byte));
    return got;
}

// The same, a run of at most 7 at a time, as a program that takes runs does.
std::string drain_in_runs(std::int16_t port)
{
    std::string got;
    unsigned char run[7];
    int count;
    while ((count = com_take(run, 7, port)) > 0)
        got.append(reinterpret_cast<const char*>(run), static_cast<size_t>(count));
    return got;
}

void test_setup_sequence()
{
    pc_vector old0c = pc_getvect(0x0C), old0b = pc_getvect(0x0B);
    trace.clear();
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    check_trace({
        // divisor 24 through the latch, LCR read back and restored
        {'r', 0x3FB, 0x00, cli}, {'w', 0x3FB, 0x80, cli}, {'w', 0x3F8, 0x18, cli},
        {'w', 0x3F9, 0x00, cli}, {'w', 0x3FB, 0x00, cli},
        // 8 data bits, no parity, 1 stop bit
        {'w', 0x3FB, 0x03, cli},
        // OUT2, then the received-data interrupt, then IRQ 4 at the 8259
        {'r', 0x3FC, 0x00, cli}, {'w', 0x3FC, 0x08, cli}, {'w', 0x3F9, 0x01, cli},
        {'r', 0x021, 0xB8, cli}, {'w', 0x021, 0xA8, cli},
        // DTR and RTS
        {'r', 0x3FC, 0x08, sti}, {'w', 0x3FC, 0x0B, sti},
    }, __LINE__);
    CHECK(!(pc_getvect(0x0C) == old0c));
    CHECK(pc_getvect(0x0B) == old0b); // COM2's line is not taken over
    CHECK_EQ(scripted[0].baud, 4800);
    CHECK_EQ(scripted[0].format.data_bits, 8);
    CHECK_EQ(scripted[0].format.parity, 0);
    CHECK_EQ(scripted[0].format.stop_bits, 1);
    CHECK(scripted[0].dtr && scripted[0].rts);
    CHECK(pc_model_interrupts_enabled());

    // A received byte: the handler reads RBR and ends the interrupt with
    // interrupts off.
    trace.clear();
    receive(0, "A");
    check_trace({{'r', 0x3F8, 'A', cli}, {'w', 0x020, 0x20, cli}}, __LINE__);
    CHECK(drain(0) == "A");

    trace.clear();
    com_close(0);
    check_trace({
        // the 8259 first, then IER, then OUT2
        {'r', 0x021, 0xA8, cli}, {'w', 0x021, 0xB8, cli}, {'w', 0x3F9, 0x00, cli},
        {'r', 0x3FC, 0x0B, cli}, {'w', 0x3FC, 0x03, cli},
        // modem lines down
        {'w', 0x3FC, 0x00, sti},
    }, __LINE__);
    CHECK(pc_getvect(0x0C) == old0c);
    CHECK(!scripted[0].dtr && !scripted[0].rts);
}

void test_absent_port_installs_nothing()
{
    scripted[1].present = false;
    pc_vector old0b = pc_getvect(0x0B), old0c = pc_getvect(0x0C);
    std::uint8_t mask = pc_inportb(0x21);
    trace.clear();
    std::string err = capture_stderr([] { CHECK_EQ(com_setup(1, 4800, 0, 8, 1), 99); });
    CHECK(err == "Serial Port setup error.\r\n");
    CHECK(trace.empty());
    CHECK(pc_getvect(0x0B) == old0b);
    CHECK(pc_getvect(0x0C) == old0c);
    CHECK_EQ(pc_inportb(0x21), mask);
    scripted[1].present = true;
}

void test_line_formats_and_divisors()
{
    CHECK_EQ(com_find_port(0), 0);
    CHECK_EQ(com_set_baud(4800, 0), 0); // the line's format is carried over with a divisor set
    struct format_case {
        int parity, data_bits, stop_bits;
        int result, lcr;
        pc_line_format line;
    };
    const format_case cases[] = {
        {24, 7, 2, 0, 0x1E, {7, uart_parity::even, 2}},
        {8, 5, 1, 0, 0x08, {5, uart_parity::odd, 1}},
        {0, 8, 1, 0, 0x03, {8, uart_parity::none, 1}},
        {16, 8, 1, -1, -1, {}},
        {0, 9, 1, -1, -1, {}},
        {0, 4, 1, -1, -1, {}},
        {0, 8, 3, -1, -1, {}},
    };
    for (const format_case& c : cases) {
        trace.clear();
        CHECK_EQ(com_set_format(c.parity, c.data_bits, c.stop_bits, 0), c.result);
        if (c.result == 0) {
            check_trace({{'w', 0x3FB, static_cast<std::uint8_t>(c.lcr), cli}}, __LINE__);
            CHECK_EQ(scripted[0].format.data_bits, c.line.data_bits);
            CHECK_EQ(scripted[0].format.parity, c.line.parity);
            CHECK_EQ(scripted[0].format.stop_bits, c.line.stop_bits);
        } else {
            CHECK(trace.empty());
        }
    }

    struct baud_case {
        std::uint16_t baud;
        int result;
        int divisor;
    };
    const baud_case bauds[] = {{4800, 0, 24}, {9600, 0, 12}, {110, 0, 1047}, {2, 0, 57600},
                               {1, -1, 0}, {0, -1, 0}};
    for (const baud_case& b : bauds) {
        trace.clear();
        CHECK_EQ(com_set_baud(b.baud, 0), b.result);
        if (b.result != 0) {
            CHECK(trace.empty());
            continue;
        }
        CHECK_EQ(trace.size(), 5u);
        if (trace.size() == 5) {
            CHECK_EQ(trace[2].value, b.divisor & 0xFF);
            CHECK_EQ(trace[3].value, b.divisor >> 8);
        }
        CHECK_EQ(scripted[0].baud, 115200u / b.divisor);
    }
    com_set_format(0, 8, 1, 0);
}

void test_ring()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);

    // Empty: -1, and nothing moves.
    CHECK_EQ(com_getc(0), -1);
    CHECK_EQ(com_getc(0), -1);
    receive(0, std::string("\xFF\x00", 2));
    CHECK_EQ(com_getc(0), 255);
    CHECK_EQ(com_getc(0), 0);
    CHECK_EQ(com_getc(0), -1);

    // 8191 bytes waiting come out whole and in order; the indexes started
    // at 2, so both wrap past 8191 on the way.
    std::string many;
    for (int i = 0; i < 8191; ++i)
        many.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    receive(0, many);
    CHECK(drain(0) == many);

    // 8192 unread bytes lap the reader: head meets tail and all are lost.
    receive(0, std::string(8192, 'x'));
    CHECK_EQ(com_getc(0), -1);
    receive(0, "after");
    CHECK(drain(0) == "after");

    // Bytes the line held before com_setup enter the ring as soon as the
    // interrupt is enabled, and its closing flush drops them.
    com_close(0);
    receive(0, "stale");
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    CHECK_EQ(com_getc(0), -1);
    receive(0, "fresh");
    CHECK(drain(0) == "fresh");
    com_close(0);
}

// What a lap costs: bytes arrive with the reader some way behind; each case
// gives what com_getc still returns and what com_overwritten counts.  A
// reader 8192 or more behind has lost whole laps of 8192: at exactly 8192 the
// head meets the tail and the ring reads empty.
void test_ring_laps()
{
    struct lap_case {
        const char* what;
        int waiting; // unread bytes before the reader drains `taken` of them
        int taken;
        int more;    // bytes that then arrive
        int lost;    // counted by com_overwritten
    };
    const lap_case cases[] = {
        {"8191 waiting: nothing lost", 8191, 0, 0, 0},
        {"8192 waiting: head meets tail", 8192, 0, 0, 8192},
        {"100 past a lap", 8192 + 100, 0, 0, 8192},
        {"three laps and 5000", 3 * 8192 + 5000, 0, 0, 3 * 8192},
        {"lapped while the reader is draining", 8191, 100, 200, 8192},
        {"the reader keeps just ahead", 8191, 1, 1, 0},
        {"the reader falls one behind", 8191, 1, 2, 8192},
    };
    using drain_fn = std::string (*)(std::int16_t);
    for (drain_fn drain_all : {static_cast<drain_fn>(drain), drain_in_runs})
    for (const lap_case& c : cases) {
        CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
        CHECK_EQ(com_overwritten(0), 0);
        // Each byte its own value, the arrival number spread over 0..255.
        std::string sent;
        for (int i = 0; i < c.waiting + c.more; ++i)
            sent.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
        receive(0, sent.substr(0, static_cast<size_t>(c.waiting)));
        std::string got;
        for (int i = 0; i < c.taken; ++i) {
            int byte = com_getc(0);
            if (byte >= 0)
                got.push_back(static_cast<char>(byte));
        }
        receive(0, sent.substr(static_cast<size_t>(c.waiting)));
        got += drain_all(0);
        std::uint32_t lost = com_overwritten(0);
        if (lost != static_cast<std::uint32_t>(c.lost) || lost + got.size() != sent.size())
            std::printf("case: %s\n", c.what);
        CHECK_EQ(lost, c.lost);
        // Every byte was either returned or counted; what came back is the
        // first bytes taken and then the newest ones.
        CHECK_EQ(lost + got.size(), sent.size());
        std::string expected = sent.substr(0, static_cast<size_t>(c.taken));
        expected += sent.substr(static_cast<size_t>(c.taken) + lost);
        CHECK(got == expected);
        // A flush discards without counting a loss.
        receive(0, "flushed");
        com_flush(0);
        CHECK_EQ(com_getc(0), -1);
        unsigned char none[1];
        CHECK_EQ(com_take(none, 1, 0), 0);
        CHECK_EQ(com_overwritten(0), c.lost);
        com_close(0);
    }
    // com_setup starts the count afresh.
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    CHECK_EQ(com_overwritten(0), 0);
    com_close(0);
}

void test_interrupt_gating()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);

    // With the interrupt flag clear, the handler stays out until STI.
    pc_disable();
    receive(0, "1");
    CHECK_EQ(com_getc(0), -1);
    pc_enable();
    CHECK_EQ(com_getc(0), '1');

    // Masked at the 8259: waits until unmasked.
    pc_outportb(0x21, pc_inportb(0x21) | 0x10);
    receive(0, "2");
    CHECK_EQ(com_getc(0), -1);
    pc_outportb(0x21, pc_inportb(0x21) & ~0x10);
    CHECK_EQ(com_getc(0), '2');

    // OUT2 low: the UART's INTR does not reach the bus.
    std::uint8_t mcr = pc_inportb(0x3FC);
    pc_outportb(0x3FC, mcr & ~0x08);
    receive(0, "3");
    CHECK_EQ(com_getc(0), -1);
    pc_outportb(0x3FC, mcr);
    CHECK_EQ(com_getc(0), '3');

    com_close(0);
    // Closed: nothing is taken any more, the byte waits.
    receive(0, "4");
    CHECK_EQ(com_getc(0), -1);
    scripted[0].to_receive.clear();
    pc_inportb(0x3F8);
}

// A byte that arrives during an I/O instruction, or with interrupts
// disabled, enters the UART and the ring only after it: the handler never
// runs inside an instruction nor between pc_disable and pc_enable.
void test_input_between_instructions()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    trace.clear();
    arrive_at = 0x3FD;
    arriving = "X";
    pc_inportb(0x3FD);
    check_trace({{'r', 0x3FD, 0x60, sti}, {'r', 0x3F8, 'X', cli}, {'w', 0x020, 0x20, cli}}, __LINE__);

    trace.clear();
    arriving = "YZ";
    pc_disable();
    pc_inportb(0x3FD);
    pc_inportb(0x3FD);
    pc_enable();
    check_trace({{'r', 0x3FD, 0x60, cli}, {'r', 0x3FD, 0x60, cli},
                 {'r', 0x3F8, 'Y', cli}, {'w', 0x020, 0x20, cli},
                 {'r', 0x3F8, 'Z', cli}, {'w', 0x020, 0x20, cli}}, __LINE__);
    arrive_at = 0;
    CHECK(drain(0) == "XYZ");
    com_close(0);
}

void test_transmit()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    scripted[0].sent.clear();
    scripted[0].busy_reads = 1000;
    trace.clear();
    CHECK_EQ(com_putc('Z', 0), 0);
    CHECK(scripted[0].sent == "Z");
    CHECK_EQ(trace.size(), 1001u + 1u); // 1001 status reads, one THR write
    CHECK(trace.back() == (io_event{'w', 0x3F8, 'Z', cli}));

    // A transmitter that never gets ready: 65535 status reads, then -1 and
    // nothing written.
    scripted[0].never_ready = true;
    trace.clear();
    CHECK_EQ(com_putc('Y', 0), -1);
    CHECK_EQ(trace.size(), 65535u);
    CHECK(scripted[0].sent == "Z");
    scripted[0].never_ready = false;

    com_puts("$AB\r\n", 0);
    CHECK(scripted[0].sent == "Z$AB\r\n");
    com_close(0);
}

std::uint32_t fake_ticks;
std::uint32_t fake_clock()
{
    return fake_ticks++; // one tick per reading: the loop runs on a clock the test owns
}

std::uint32_t fixed_ticks;
std::uint32_t fixed_clock()
{
    return fixed_ticks;
}

// Each status read that finds the transmitter busy waits a character time,
// until it has been busy for 10 s (182 ticks): then the line has stopped,
// and the reads go quickly, so com_putc gives up soon.  A transmitter that
// takes a byte again is waited for afresh.
void test_stopped_transmitter_is_not_waited_for()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    pc_model_set_tick_source(fixed_clock);
    scripted_port& line = scripted[0];
    line.never_ready = true;
    struct step {
        std::uint32_t ticks;
        bool ready;
        int result;
        long waits;
    };
    const step steps[] = {
        {1000, false, -1, 65535},      // busy from tick 1000: every read waits
        {1000 + 181, false, -1, 65535}, // not yet 10 s
        {1000 + 182, false, -1, 0},     // 10 s: no read waits
        {1000 + 182, true, 0, 0},       // it takes a byte again
        {1000 + 183, false, -1, 65535}, // and is waited for again
    };
    for (const step& s : steps) {
        fixed_ticks = s.ticks;
        line.never_ready = !s.ready;
        line.waits = 0;
        CHECK_EQ(com_putc('W', 0), s.result);
        CHECK_EQ(line.waits, s.waits);
    }
    line.never_ready = false;
    pc_model_set_tick_source(nullptr);
    com_close(0);
}

void test_read_timeout()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    pc_model_set_tick_source(fake_clock);

    char buf[16];
    std::memset(buf, 'q', sizeof buf);
    fake_ticks = 1000;
    CHECK_EQ(com_read(buf, 10, 0), 0);
    CHECK_EQ(buf[0], '\0');
    // The first reading starts the wait; the loop ends at the reading that
    // shows 5 ticks (more than a quarter second at 18.2 a second) gone by
    // without a byte.
    CHECK_EQ(fake_ticks - 1000, 1u + 5u);

    receive(0, "NMEA");
    fake_ticks = 0;
    CHECK_EQ(com_read(buf, 10, 0), 4);
    CHECK(std::strcmp(buf, "NMEA") == 0);

    receive(0, "0123456789");
    CHECK_EQ(com_read(buf, 3, 0), 3);
    CHECK(std::strcmp(buf, "012") == 0);
    com_flush(0);
    CHECK_EQ(com_getc(0), -1);

    pc_model_set_tick_source(nullptr);
    com_close(0);
}

// An interrupt through a vector no program claimed is ended by the BIOS,
// which masks its line so that it cannot storm; the byte stays in RBR.
// Once a handler is there again and the line unmasked, the 8259 presents
// it: nothing was left in service.
void test_unclaimed_interrupt()
{
    CHECK_EQ(com_setup(0, 4800, 0, 8, 1), 0);
    com_restore_handler(0); // the port still raises IRQ 4, its vector the BIOS's
    trace.clear();
    receive(0, "B");
    CHECK(trace.empty());
    std::uint8_t mask = pc_inportb(0x21);
    CHECK_EQ(mask & 0x10, 0x10);
    CHECK_EQ(pc_inportb(0x3FD) & 0x01, 0x01); // DR
    CHECK_EQ(com_getc(0), -1);

    com_install_handlers(0);
    trace.clear();
    pc_outportb(0x21, mask & ~0x10);
    check_trace({{'w', 0x021, static_cast<std::uint8_t>(mask & ~0x10), sti},
                 {'r', 0x3F8, 'B', cli}, {'w', 0x020, 0x20, cli}}, __LINE__);
    CHECK(drain(0) == "B");
    com_close(0);
}

std::uint64_t fake_now_ns;

std::uint64_t fake_ns_clock()
{
    return fake_now_ns;
}

// The tick counts 18.2 a second from the moment its clock is given: tick n
// begins at the first nanosecond at or after n * 10^10 / 182 ns, and the
// count wraps at 2^32 as a 32-bit count does.  Read in order, some readings
// twice, and a clock given anew starts again from 0.
void test_tick_clock()
{
    const std::uint64_t start = 7000000000000000ULL;
    fake_now_ns = start;
    pc_model_set_clock(fake_ns_clock);
    struct reading {
        std::uint64_t ns; // since the clock was given
        std::uint32_t ticks;
    };
    const reading readings[] = {
        {0, 0},
        {54945054, 0},
        {54945055, 1},
        {54945055, 1},
        {109890109, 1},
        {109890110, 2},
        {9999999999ULL, 181},
        {10000000000ULL, 182},
        {10000000000ULL, 182},
        {3600000000000ULL, 65520},
        {235987214065934065ULL, 4294967295u},
        {235987214065934066ULL, 0},
    };
    for (const reading& r : readings) {
        fake_now_ns = start + r.ns;
        if (pc_ticks() != r.ticks)
            std::printf("reading at %llu ns\n", static_cast<unsigned long long>(r.ns));
        CHECK_EQ(pc_ticks(), r.ticks);
    }
    fake_now_ns = start + 5000000000000ULL;
    pc_model_set_clock(fake_ns_clock);
    CHECK_EQ(pc_ticks(), 0);
    fake_now_ns += 54945055;
    CHECK_EQ(pc_ticks(), 1);
    pc_model_set_clock(nullptr);
}

// The model as after power-up, the lines as the far end left them.
void run(void (*test)())
{
    pc_model_reset();
    scripted[0] = scripted[1] = scripted_port{};
    test();
}

} // namespace

int main()
{
    pc_model_attach(scripted_lines());
    pc_model_set_io_trace(record);
    run(test_setup_sequence);
    run(test_absent_port_installs_nothing);
    run(test_line_formats_and_divisors);
    run(test_ring);
    run(test_ring_laps);
    run(test_interrupt_gating);
    run(test_input_between_instructions);
    run(test_transmit);
    run(test_stopped_transmitter_is_not_waited_for);
    run(test_read_timeout);
    run(test_unclaimed_interrupt);
    run(test_tick_clock);
    pc_model_set_io_trace(nullptr);
    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all driver checks passed\n");
    return 0;
}
