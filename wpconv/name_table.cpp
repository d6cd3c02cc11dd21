// SPDX-License-Identifier: MIT
// name_table.cpp - the names given out, kept as records in a scratch file
// with a small table of them in memory (names.h).
#include "names.h"

#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

constexpr std::size_t block_size = 64 * 1024;
constexpr std::size_t scratch_buffer = 256;
constexpr std::size_t record_head = 5; // the table's id, the key's length, the value's length
// Records begin at multiples of 8, so that a slot's offset takes 3 bits
// fewer and leaves them to the hash.
constexpr std::uint64_t record_align = 8;
constexpr std::uint64_t record_limit = (record_align << 32) - record_align; // offsets / 8 + 1 in 32 bits
constexpr std::uint8_t name_keys_updated = 3;      // the one table whose keys are set again

std::uint64_t hash_of(const char* text, std::size_t length)
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
    for (std::size_t i = 0; i < length; ++i)
        h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001B3ull;
    return h ^ (h >> 29);
}

// The low bits of a slot, which hold a record's offset / 8 + 1.
std::uint32_t offset_mask(int bits)
{
    return static_cast<std::uint32_t>((1ull << bits) - 1);
}

// The high bits of the hash, in the bits of a slot the offset leaves over.
std::uint32_t tag_of(std::uint64_t hash, int bits)
{
    return static_cast<std::uint32_t>(hash >> 32) & ~offset_mask(bits);
}

std::size_t rounded(std::size_t n)
{
    return (n + record_align - 1) & ~static_cast<std::size_t>(record_align - 1);
}

} // namespace

std::string name_place_key(long latitude, long longitude)
{
    std::int32_t both[2] = {static_cast<std::int32_t>(latitude), static_cast<std::int32_t>(longitude)};
    return std::string(reinterpret_cast<const char*>(both), sizeof both);
}

namespace {

// The pending records to the file, once there is a block of them.
void flush_store(name_store& s)
{
    if (s.pending.size() < block_size)
        return;
    if (!s.file) {
        s.file = std::tmpfile();
        // A record is read back alone, a few dozen bytes, and the blocks
        // go past the buffer whatever its size: a small one reads no more
        // than a record needs.
        if (s.file)
            std::setvbuf(s.file, nullptr, _IOFBF, scratch_buffer);
    }
    if (!s.file)
        return; // no scratch file: the records stay in memory
    std::fseek(s.file, 0, SEEK_END);
    if (std::fwrite(s.pending.data(), 1, s.pending.size(), s.file) != s.pending.size() || std::fflush(s.file) != 0)
        return; // kept in memory
    s.flushed += s.pending.size();
    s.pending.clear();
}

// The record at `offset`: its table, key and value.
struct record {
    std::uint8_t id;
    std::string key;
    std::string value;
};

// Up to `length` bytes of the scratch file at `offset`: how many were read.
// On POSIX one call reads them where they are, past the C library's
// buffer (the file's data is flushed as each block is written).
std::size_t read_at(const name_store& s, std::uint64_t offset, char* data, std::size_t length)
{
#ifdef _WIN32
    if (std::fseek(s.file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    return std::fread(data, 1, length, s.file);
#else
    ssize_t n;
    do
        n = ::pread(fileno(s.file), data, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
#endif
}

std::size_t record_length(const char* r)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(r);
    return record_head + (u[1] | u[2] << 8) + (u[3] | u[4] << 8);
}

bool read_record(name_store& s, std::uint64_t offset, record* r)
{
    const char* from;
    char first[64];
    std::vector<char> buffer;
    if (offset >= s.flushed) {
        from = s.pending.data() + (offset - s.flushed);
    } else {
        // One read for a record of the usual size, a second for the rest
        // of a longer one.
        std::size_t got = read_at(s, offset, first, sizeof first);
        if (got < record_head)
            return false;
        std::size_t length = record_length(first);
        from = first;
        if (length > got) {
            buffer.assign(first, first + got);
            buffer.resize(length);
            if (read_at(s, offset + got, buffer.data() + got, length - got) != length - got)
                return false;
            from = buffer.data();
        }
    }
    const unsigned char* u = reinterpret_cast<const unsigned char*>(from);
    std::size_t key = u[1] | u[2] << 8;
    std::size_t value = u[3] | u[4] << 8;
    r->id = u[0];
    r->key.assign(from + record_head, key);
    r->value.assign(from + record_head + key, value);
    return true;
}

std::uint64_t append_record(name_store& s, std::uint8_t id, const std::string& key, const std::string& value)
{
    std::uint64_t offset = s.flushed + s.pending.size();
    std::size_t k = key.size() < 0xFFFF ? key.size() : 0xFFFF;
    std::size_t v = value.size() < 0xFFFF ? value.size() : 0xFFFF;
    std::size_t at = s.pending.size();
    if (s.pending.capacity() < block_size + rounded(record_head + k + v))
        s.pending.reserve(2 * block_size + rounded(record_head + k + v));
    s.pending.resize(at + rounded(record_head + k + v));
    char* r = s.pending.data() + at;
    r[0] = static_cast<char>(id);
    r[1] = static_cast<char>(k & 0xFF);
    r[2] = static_cast<char>(k >> 8);
    r[3] = static_cast<char>(v & 0xFF);
    r[4] = static_cast<char>(v >> 8);
    std::memcpy(r + record_head, key.data(), k);
    std::memcpy(r + record_head + k, value.data(), v);
    flush_store(s);
    return offset;
}

// The slot of `key`, or the free slot where it would go; *value is the
// value of a key found.
std::size_t slot_of(name_store& s, const name_keys& t, const std::string& key, std::uint64_t hash,
                    std::string* value)
{
    std::size_t mask = t.slots.size() - 1;
    std::uint32_t low = offset_mask(t.bits);
    std::uint32_t tag = tag_of(hash, t.bits);
    record r;
    // Only the slots' hash bits are looked at until they match.
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        std::uint32_t slot = t.slots[i];
        if (slot == 0)
            return i;
        if ((slot & ~low) != tag)
            continue;
        if (read_record(s, static_cast<std::uint64_t>((slot & low) - 1) * record_align, &r) && r.key == key) {
            if (value)
                *value = r.value;
            return i;
        }
    }
}

void put_slot(name_keys& t, std::size_t i, std::uint64_t offset, std::uint64_t hash)
{
    t.slots[i] = tag_of(hash, t.bits) | static_cast<std::uint32_t>(offset / record_align + 1);
}

// Every record in the order written, to `take` with its offset: the file
// read straight through, then the pending ones.
template <typename Take>
void each_record(name_store& s, Take take)
{
    auto length_of = [](const char* r) { return rounded(record_length(r)); };
    std::vector<char> data;
    std::uint64_t base = 0; // the offset of data[0]
    std::uint64_t read = 0;
    std::size_t at = 0;
    if (s.file && s.flushed > 0)
        std::fseek(s.file, 0, SEEK_SET);
    for (;;) {
        while (data.size() - at >= record_head && data.size() - at >= length_of(data.data() + at)) {
            take(base + at, data.data() + at);
            at += length_of(data.data() + at);
        }
        if (read >= s.flushed)
            break;
        // What is left of a record, and the next block after it.
        data.erase(data.begin(), data.begin() + static_cast<long>(at));
        base += at;
        at = 0;
        std::size_t room = s.flushed - read < block_size ? static_cast<std::size_t>(s.flushed - read) : block_size;
        std::size_t old = data.size();
        data.resize(old + room);
        std::size_t got = std::fread(data.data() + old, 1, room, s.file);
        data.resize(old + got);
        read += got;
        if (got == 0)
            return;
    }
    for (std::size_t p = 0; p < s.pending.size(); p += length_of(s.pending.data() + p))
        take(s.flushed + p, s.pending.data() + p);
}

// The bits a slot gives the offset: room for the records there are and
// for as many again before the table must be made again for another bit.
int offset_bits(const name_store& s)
{
    std::uint64_t most = ((s.flushed + s.pending.size()) / record_align + 1) * 2;
    int bits = 16;
    while (bits < 32 && (1ull << bits) <= most)
        ++bits;
    return bits;
}

// The table made again at `size` slots from the records (the latest of
// each key): the old one is given back first, so that the two are never
// held at once.
void rebuild(name_store& s, name_keys& t, std::size_t size)
{
    std::vector<std::uint32_t>().swap(t.slots);
    t.slots.assign(size, 0);
    t.bits = offset_bits(s);
    t.count = 0;
    if (t.id != name_keys_updated) {
        // Keys set once each: no two records of one key to choose between.
        // Each goes in a few records after its slot was asked of memory,
        // in the order they were written.
        std::size_t mask = size - 1;
        constexpr std::size_t ahead = 8;
        std::uint64_t hashes[ahead];
        std::uint64_t offsets[ahead];
        std::size_t taken = 0;
        auto place = [&](std::size_t k) {
            std::size_t i = static_cast<std::size_t>(hashes[k]) & mask;
            while (t.slots[i] != 0)
                i = (i + 1) & mask;
            put_slot(t, i, offsets[k], hashes[k]);
            ++t.count;
        };
        each_record(s, [&](std::uint64_t offset, const char* r) {
            const unsigned char* u = reinterpret_cast<const unsigned char*>(r);
            if (u[0] != t.id)
                return;
            std::size_t k = taken++ % ahead;
            if (taken > ahead)
                place(k);
            hashes[k] = hash_of(r + record_head, u[1] | u[2] << 8);
            offsets[k] = offset;
            __builtin_prefetch(&t.slots[static_cast<std::size_t>(hashes[k]) & mask]);
        });
        for (std::size_t n = taken > ahead ? taken - ahead : 0; n < taken; ++n)
            place(n % ahead);
        return;
    }
    std::vector<std::pair<std::uint64_t, std::string>> keys;
    each_record(s, [&](std::uint64_t offset, const char* r) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(r);
        if (u[0] == t.id)
            keys.emplace_back(offset, std::string(r + record_head, u[1] | u[2] << 8));
    });
    for (const auto& k : keys) {
        std::uint64_t h = hash_of(k.second.data(), k.second.size());
        std::size_t i = slot_of(s, t, k.second, h, nullptr);
        t.count += t.slots[i] == 0;
        put_slot(t, i, k.first, h);
    }
}

// Room for one more record in `t`: a free slot in 32 at least, which keeps
// the probes short, and bits enough for the next record's offset.
void make_room(name_store& s, name_keys& t)
{
    if ((t.count + 1) * 32 > t.slots.size() * 31)
        rebuild(s, t, t.slots.empty() ? 1024 : t.slots.size() * 2);
    else if (t.bits < 32 && ((s.flushed + s.pending.size()) / record_align + 1) >> t.bits != 0)
        rebuild(s, t, t.slots.size());
}

} // namespace

bool name_keys_find(name_table& table, const name_keys& t, const std::string& key, std::string* value)
{
    name_store& s = table.store;
    if (t.slots.empty())
        return false;
    std::size_t i = slot_of(s, t, key, hash_of(key.data(), key.size()), value);
    return t.slots[i] != 0;
}

void name_keys_set(name_table& table, name_keys& t, const std::string& key, const std::string& value)
{
    name_store& s = table.store;
    make_room(s, t);
    std::uint64_t offset = append_record(s, t.id, key, value);
    if (offset >= record_limit)
        return; // past what a slot can hold: not kept
    std::uint64_t h = hash_of(key.data(), key.size());
    std::size_t i = slot_of(s, t, key, h, nullptr);
    t.count += t.slots[i] == 0;
    put_slot(t, i, offset, h);
}

name_table::name_table() : store{nullptr, {}, 0}, places{1, {}, 0, 0}, renamed{2, {}, 0, 0}, suffixes{3, {}, 0, 0}
{
}

name_table::~name_table()
{
    if (store.file)
        std::fclose(store.file);
}

bool name_find_or_add(name_table& table, const std::string& name, long latitude, long longitude,
                      name_table::place* at)
{
    name_keys& t = table.places;
    make_room(table.store, t);
    std::uint64_t h = hash_of(name.data(), name.size());
    std::string value;
    std::size_t i = slot_of(table.store, t, name, h, &value);
    if (t.slots[i] != 0 && value.size() == 8) {
        std::int32_t both[2];
        std::memcpy(both, value.data(), sizeof both);
        at->latitude = both[0];
        at->longitude = both[1];
        return true;
    }
    std::uint64_t offset = append_record(table.store, t.id, name, name_place_key(latitude, longitude));
    if (offset < record_limit) {
        ++t.count;
        put_slot(t, i, offset, h);
    }
    return false;
}

void name_prefetch(const name_table& table, const std::string& name)
{
    const name_keys& t = table.places;
    if (t.slots.empty())
        return;
    // The slot the look begins at, and the next line's, where it mostly
    // goes on.
    constexpr std::size_t line_slots = 64 / sizeof(std::uint32_t);
    std::size_t mask = t.slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash_of(name.data(), name.size())) & mask;
    __builtin_prefetch(&t.slots[i]);
    __builtin_prefetch(&t.slots[(i + line_slots) & mask]);
}

bool name_find(name_table& table, const std::string& name, name_table::place* at)
{
    std::string value;
    if (!name_keys_find(table, table.places, name, &value) || value.size() != 8)
        return false;
    std::int32_t both[2];
    std::memcpy(both, value.data(), sizeof both);
    at->latitude = both[0];
    at->longitude = both[1];
    return true;
}

void name_add(name_table& table, const std::string& name, long latitude, long longitude)
{
    name_keys_set(table, table.places, name, name_place_key(latitude, longitude));
}

