// SPDX-License-Identifier: MIT
// reading.cpp - a "$" line read for what it says, and routes put together.
#include "reading.h"

#include "wpconv.h"

#include <vector>

// Turns one "$" line into a typed reading and joins numbered route sentences into whole routes.
// read_sentence chooses the field reader by the type in the first field, and the meaning it sets
// says which part of the result counts. route_take keeps its progress in the caller's builder, so
// route sentences have to come in file order. kinds_list words the counts that read_sentence
// gathers.
sentence_reading read_sentence(const std::string& text, other_kinds* others)
{
    sentence_reading r{};
    r.why = "";
    // A line of n bytes has at most n fields.
    std::vector<sentence_field> fields(text.size() + 1);
    int count = sentence_split(text.data(), text.size(), fields.data(), static_cast<int>(fields.size()));
    std::string type;
    // With no field at all, type and address stay empty and the line is counted as unknown.
    if (count >= 1) {
        r.address = std::string(fields[0].text, static_cast<std::size_t>(fields[0].length));
        type = sentence_type(fields[0]);
    }
    if (type == "GGA" || type == "RMC" || type == "GLL")
        r.meaning = read_fix(type.c_str(), fields.data(), count, &r.fix, &r.why) == 0 ? meaning_fix : meaning_invalid;
    else if (type == "WPL")
        r.meaning = read_waypoint(fields.data(), count, &r.wp, &r.why) == 0 ? meaning_waypoint : meaning_invalid;
    else if (type == "RTE")
        r.meaning = read_route_part(fields.data(), count, &r.part, &r.why) == 0 ? meaning_route : meaning_invalid;
    else
        r.meaning = meaning_unknown;
    if (r.meaning == meaning_unknown) {
        // A file of endless made-up kinds is not counted one by one.
        constexpr std::size_t kinds_named = 20;
        // Looked up before the limit is tested, so an address already listed goes on being counted
        // when twenty are; a new one after that goes to "others".
        auto found = others->by_address.find(r.address);
        if (found != others->by_address.end())
            ++found->second;
        else if (others->by_address.size() < kinds_named)
            others->by_address.emplace(r.address, 1);
        else
            ++others->by_address["others"];
        ++others->total;
    }
    return r;
}

route_step route_take(route_builder* b, const route_part& part, long line, route_drop* dropped,
                      complete_route* done)
{
    dropped->came = 0;
    bool starts = part.number == 1;
    bool follows = b->open && part.route == b->route.route && part.total == b->route.total
        && part.number == b->next;
    // next is one past the last sentence taken. With 3 expected, a repeated 2 gives the route up
    // with came 2 and is itself refused, while a 1 gives it up and starts afresh.
    if (b->open && !follows) {
        dropped->came = b->next - 1;
        dropped->total = b->route.total;
        dropped->name = b->route.route;
        b->open = false;
    }
    if (!starts && !follows)
        return step_out_of_order;
    if (starts) {
        b->open = true;
        b->route = part;
        b->next = 2;
        b->first_line = line;
    } else {
        b->route.names.insert(b->route.names.end(), part.names.begin(), part.names.end());
        ++b->next;
    }
    // A route of one sentence is complete at once: next is 2, total is 1.
    if (b->next > b->route.total) {
        b->open = false;
        done->name = b->route.route;
        done->names = b->route.names;
        done->line = b->first_line;
        return step_complete;
    }
    return step_taken;
}

std::string kinds_list(const other_kinds& kinds)
{
    std::string out;
    for (const auto& k : kinds.by_address) {
        if (!out.empty())
            out += ", ";
        out += shown(k.first, 12) + " " + std::to_string(k.second);
    }
    return out;
}

