// SPDX-License-Identifier: MIT
// serial.cpp - the serial port driver.  See serial.h for the operations.
//
// Register use, as I/O offsets from the UART's base address (pc_hw.h names
// them and their bits):
//   +0  RBR (read) / THR (write); divisor latch low byte while LCR.DLAB is set
//   +1  IER; divisor latch high byte while LCR.DLAB is set
//   +3  LCR, bit 7 DLAB
//   +4  MCR: bit 0 DTR, bit 1 RTS, bit 3 OUT2 (gates the UART's INTR onto the bus)
//   +5  LSR: bit 5 THRE
// The 8259's interrupt mask register is I/O port 0x21; 0x20 written to port
// 0x20 is the non-specific end of interrupt.
#include "serial.h"

#include "pc_hw.h"
#include "platform.h"

#include <atomic>

namespace {

// The parity argument of com_set_format: LCR's parity bits.
constexpr int parity_odd = lcr_parity_on;
constexpr int parity_even = lcr_parity_on | lcr_parity_even;

constexpr std::uint32_t tx_poll_limit = 65535;
constexpr std::uint16_t ring_size = com_ring_size;
constexpr std::uint16_t ring_mask = ring_size - 1;
static_assert((ring_size & ring_mask) == 0, "the ring wraps by masking");
constexpr double ticks_per_second = 18.2;
constexpr float rx_timeout = 0.25f;

// The handler of each port's interrupt line: COM1's IRQ 4, COM2's IRQ 3.
constexpr pc_isr handlers[2] = {com_rx_isr0, com_rx_isr1};

} // namespace

// Driver state.  rx_stored is written only by the port's interrupt handler,
// rx_passed and rx_lost only by the main program; each is one store.
// rx_stored counts every byte the handler has put in the ring and rx_passed
// every byte the reader has moved past (taken, flushed or lost to a lap),
// both from com_start_rx and modulo 2^32: the handler stores at
// rx_stored % 8192 and the reader reads at rx_passed % 8192, and their
// difference is how far the reader is behind, which two positions in the
// ring alone cannot tell once it reaches 8192.
static std::uint16_t com_base[2];
static std::uint8_t rx_buf[2][ring_size];
static std::atomic<std::uint32_t> rx_stored[2];
static std::uint32_t rx_passed[2];
static std::uint32_t rx_lost[2];
static pc_vector old_vector[2];

// How the port is wired on the PC.
static const pc_com_wiring& wiring_of(std::int16_t port)
{
    return pc_com[port == 0 ? 0 : 1];
}

int com_setup(std::int16_t port, std::uint16_t baud, int parity, int data_bits, int stop_bits)
{
    if (com_configure(port, baud, parity, data_bits, stop_bits) != 0) {
        pc_eprintf("Serial Port setup error.\n");
        return 99;
    }
    com_start_rx(port);
    com_flush(port);
    return 0;
}

int com_configure(std::int16_t port, std::uint16_t baud, int parity, int data_bits, int stop_bits)
{
    if (com_find_port(port) != 0)
        return -1;
    if (com_set_baud(baud, port) != 0)
        return -1;
    if (com_set_format(parity, data_bits, stop_bits, port) != 0)
        return -1;
    return 0;
}

int com_find_port(std::int16_t port)
{
    std::uint16_t base = pc_bios_word(wiring_of(port).bios_offset);
    if (base == 0)
        return -1;
    com_base[port] = base;
    return 0;
}

int com_set_baud(std::uint16_t baud, std::int16_t port)
{
    if (baud == 0)
        return -1;
    std::uint16_t base = com_base[port];
    if (base == 0)
        return -1;
    std::uint32_t divisor = uart_divisor_clock / static_cast<std::uint32_t>(baud);
    // Rates below 2 baud would need a divisor beyond the latch's 16 bits;
    // programming it truncated would give some unrelated speed.
    if (divisor > 0xFFFF)
        return -1;

    pc_disable();
    std::uint8_t lcr = pc_inportb(base + uart_lcr);
    pc_outportb(base + uart_lcr, lcr | lcr_dlab);
    pc_outportb(base + uart_rbr_thr, static_cast<std::uint8_t>(divisor & 0xFF));
    pc_outportb(base + uart_ier, static_cast<std::uint8_t>(divisor >> 8));
    pc_outportb(base + uart_lcr, lcr);
    pc_enable();
    return 0;
}

int com_set_format(int parity, int data_bits, int stop_bits, std::int16_t port)
{
    std::uint16_t base = com_base[port];
    if (base == 0)
        return -1;
    if (data_bits < 5 || data_bits > 8)
        return -1;
    if (stop_bits != 1 && stop_bits != 2)
        return -1;
    if (parity != 0 && parity != parity_odd && parity != parity_even)
        return -1;

    // Word length - 5, two stop bits, parity enable and even parity.
    // Writing it also clears DLAB and the break bit.
    std::uint8_t lcr = static_cast<std::uint8_t>((data_bits - 5) | (stop_bits == 1 ? 0 : lcr_two_stop) | parity);
    pc_disable();
    pc_outportb(base + uart_lcr, lcr);
    pc_enable();
    return 0;
}

void com_start_rx(std::int16_t port)
{
    rx_stored[port].store(0, std::memory_order_relaxed);
    rx_passed[port] = 0;
    rx_lost[port] = 0;
    com_install_handlers(port);
    com_enable(port);
}

// Only the open port's own line is taken over: a device on the other line
// (a serial mouse on COM2, say) keeps its handler while the program runs, and
// nothing of ours is left in the vector table once com_close has restored it.
void com_install_handlers(std::int16_t port)
{
    int index = port == 0 ? 0 : 1;
    int vector = wiring_of(port).vector;
    old_vector[index] = pc_getvect(vector);
    pc_setvect(vector, pc_isr_entry(index, handlers[index]));
}

void com_restore_handler(std::int16_t port)
{
    int index = port == 0 ? 0 : 1;
    pc_setvect(wiring_of(port).vector, old_vector[index]);
}

void com_enable(std::int16_t port)
{
    std::uint16_t base = com_base[port];
    com_enable_irq(port);
    pc_outportb(base + uart_mcr, pc_inportb(base + uart_mcr) | mcr_dtr | mcr_rts);
}

void com_disable(std::int16_t port)
{
    com_disable_irq(port);
    pc_outportb(com_base[port] + uart_mcr, 0x00);
}

// OUT2 first, then IER, then the 8259: the line reaches the controller only
// once the UART drives it.
void com_enable_irq(std::int16_t port)
{
    std::uint16_t base = com_base[port];
    pc_disable();
    pc_outportb(base + uart_mcr, pc_inportb(base + uart_mcr) | mcr_out2);
    pc_outportb(base + uart_ier, ier_rx_data);
    pc_outportb(pic_mask_port, pc_inportb(pic_mask_port) & static_cast<std::uint8_t>(~pic_irq_bit(wiring_of(port).irq)));
    pc_enable();
}

// The reverse order: mask the line at the 8259 before the UART lets go of it.
void com_disable_irq(std::int16_t port)
{
    std::uint16_t base = com_base[port];
    pc_disable();
    pc_outportb(pic_mask_port, pc_inportb(pic_mask_port) | pic_irq_bit(wiring_of(port).irq));
    pc_outportb(base + uart_ier, 0x00);
    pc_outportb(base + uart_mcr, pc_inportb(base + uart_mcr) & static_cast<std::uint8_t>(~mcr_out2));
    pc_enable();
}

void com_close(std::int16_t port)
{
    com_disable(port);
    com_restore_handler(port);
}

// One byte per interrupt: the 8250 holds one received byte, and reading RBR
// clears its received-data interrupt.  The handler does not look at the
// reader: a reader 8192 bytes behind loses the unread bytes to the lap.  The
// count of stored bytes lets the reader find out that it was lapped.  The
// processor cleared IF to enter the handler, and IRET sets it again.
static void rx_interrupt(int index)
{
    std::uint8_t byte = pc_inportb(com_base[index] + uart_rbr_thr);
    std::uint32_t stored = rx_stored[index].load(std::memory_order_relaxed);
    rx_buf[index][stored & ring_mask] = byte;
    rx_stored[index].store(stored + 1, std::memory_order_release);
    pc_outportb(pic_command_port, pic_eoi);
}

void com_rx_isr0()
{
    rx_interrupt(0);
}

void com_rx_isr1()
{
    rx_interrupt(1);
}

int com_putc(int byte, std::int16_t port)
{
    std::uint16_t base = com_base[port];
    for (std::uint32_t count = tx_poll_limit; count > 0; --count) {
        if (pc_inportb(base + uart_lsr) & lsr_thre) {
            pc_disable();
            pc_outportb(base + uart_rbr_thr, static_cast<std::uint8_t>(byte));
            pc_enable();
            return 0;
        }
    }
    return -1;
}

// Whole laps the handler has made around the reader are lost: count them
// and move past them.  That moves the reader by multiples of 8192 only, so
// it reads where it did; the ring then holds what came after the last lap.
// `behind` is the count of stored bytes, loaded once, less rx_passed;
// whatever the handler stores after that load is found at the next call.
// How far behind the reader is now.
static std::uint32_t pass_laps(std::int16_t port, std::uint32_t behind)
{
    if (behind < ring_size)
        return behind;
    std::uint32_t lapped = behind - behind % ring_size;
    rx_lost[port] += lapped;
    rx_passed[port] += lapped;
    return behind - lapped;
}

static std::uint32_t bytes_behind(std::int16_t port)
{
    return rx_stored[port].load(std::memory_order_acquire) - rx_passed[port];
}

int com_getc(std::int16_t port)
{
    std::uint32_t behind = pass_laps(port, bytes_behind(port));
    if (behind == 0)
        return -1;
    int byte = rx_buf[port][rx_passed[port] & ring_mask];
    ++rx_passed[port];
    return byte;
}

int com_take(unsigned char* buf, int max, std::int16_t port)
{
    std::uint32_t behind = pass_laps(port, bytes_behind(port));
    std::uint32_t passed = rx_passed[port];
    if (behind == 1 && max > 0) {
        // At line pace one byte waits at each call.
        buf[0] = rx_buf[port][passed & ring_mask];
        rx_passed[port] = passed + 1;
        return 1;
    }
    int count = behind < static_cast<std::uint32_t>(max) ? static_cast<int>(behind) : max;
    for (int i = 0; i < count; ++i)
        buf[i] = rx_buf[port][(passed + static_cast<std::uint32_t>(i)) & ring_mask];
    rx_passed[port] = passed + static_cast<std::uint32_t>(count);
    return count;
}

// The reader moves to where the handler stores next.
void com_flush(std::int16_t port)
{
    rx_passed[port] = rx_stored[port].load(std::memory_order_acquire);
}

std::uint32_t com_overwritten(std::int16_t port)
{
    pass_laps(port, bytes_behind(port));
    return rx_lost[port];
}

void com_puts(const char* text, std::int16_t port)
{
    for (; *text != '\0'; ++text)
        com_putc(static_cast<unsigned char>(*text), port);
}

int com_read(char* buf, int max, std::int16_t port)
{
    int count = 0;
    std::uint32_t last = pc_ticks();
    for (;;) {
        int byte = com_getc(port);
        if (byte >= 0) {
            last = pc_ticks();
            buf[count++] = static_cast<char>(byte);
        }
        std::uint32_t elapsed = pc_ticks() - last;
        if (elapsed / ticks_per_second >= rx_timeout)
            break;
        if (count >= max)
            break;
    }
    buf[count] = '\0';
    return count;
}

const char* com_line_lost(std::int16_t port)
{
    return pc_line_lost(com_base[port]);
}

int com_unsent(std::int16_t port)
{
    return pc_line_unsent(com_base[port]);
}
