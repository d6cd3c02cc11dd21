// SPDX-License-Identifier: MIT
// sentence.h - NMEA 0183 sentences as the receiver speaks them: the
// checksum, the fields, and positions in the sentence's ddmm.mmmm form.
//
// A sentence is "$", a body of comma-separated fields that begins with the
// address (talker and kind, such as "GPWPL"), then "*" and two hex digits:
// the XOR of every byte of the body.  On the line it ends CR LF, and the
// standard allows 82 characters from "$" to LF inclusive.
//
// Positions are held as whole units of 0.0001 minute of arc, the finest a
// ddmm.mmmm field carries: 600000 to the degree, negative south and west.
// Integers all the way, so that a position read from a sentence and written
// as decimal degrees comes back as the same sentence.
//
// Nothing here allocates memory; every result is an int (or a kind).
#pragma once

#include <cstddef>

// Characters from "$" to the LF that ends the sentence, inclusive.
constexpr int sentence_max_length = 82;

// The XOR of `length` bytes.
int sentence_checksum(const char* body, std::size_t length);

// What a line of text is, by its checksum.
enum sentence_kind {
    sentence_other,     // it does not begin with "$"
    sentence_unchecked, // "$..." without "*hh" at the very end
    sentence_good,      // "$...*hh" and hh is the XOR of the bytes between
    sentence_damaged,   // "$...*hh" and it is not
};

// Classify `text` (the line without its line end).  For a good or damaged
// sentence *computed is the XOR of the bytes between "$" and "*"; for an
// unchecked one, of every byte after "$" (the checksum it would take).
// hh may be upper or lower case.
sentence_kind sentence_classify(const char* text, std::size_t length, int* computed);

// The same, judged as a line of a file that may have been cut anywhere:
// the first "*" begins the checksum (no field holds one), and anything but
// exactly two hex digits after it ("*4", "*5G", "*", "*ABC") is damage.
sentence_kind sentence_classify_strict(const char* text, std::size_t length, int* computed);

// One field of a sentence: `length` bytes at `text`, not NUL-terminated.
struct sentence_field {
    const char* text;
    int length;
};

// Split a sentence (from "$", without its line end) into its fields: the
// body between "$" and its first "*" (or the end) cut at every comma.  The
// first field is the address.  The number of fields, or -1 when the line
// does not begin with "$" or has more than `max_fields`.
int sentence_split(const char* text, std::size_t length, sentence_field* fields, int max_fields);

// "$" body "*hh" into out (NUL-terminated, no line end): its length, or -1
// when it does not fit in `size` bytes.
int sentence_make(const char* body, char* out, std::size_t size);

// Positions.
enum coord_axis { axis_latitude, axis_longitude };

constexpr long coord_units_per_minute = 10000;
constexpr long coord_units_per_degree = 60 * coord_units_per_minute;

enum coord_result {
    coord_ok = 0,
    coord_not_a_number = -1, // not a plain decimal number (or not ddmm.mmmm)
    coord_out_of_range = -2, // beyond 90 degrees (latitude) or 180 (longitude)
    coord_bad_hemisphere = -3,
    coord_bad_minutes = -4,  // minutes of 60 or more
    coord_no_room = -5,      // the output buffer is too small
};

// A decimal number of degrees, as GPX writes them ("-2.8651167", "+54",
// ".5"; surrounding blanks allowed, no exponent), to the nearest unit,
// halves away from zero.  Latitude -90..90, longitude -180..180 inclusive.
int coord_from_degrees(const char* text, std::size_t length, coord_axis axis, long* units);

// Units as decimal degrees, with the fewest of up to 7 decimals that give
// the same units back ("54.2064", "-2.8651167", "0.0"): never "-0".
int coord_to_degrees(long units, char* out, std::size_t size);

// Units as the two fields of a sentence, "ddmm.mmmm,N" (latitude) or
// "dddmm.mmmm,W" (longitude); zero is N or E.
int coord_to_fields(long units, coord_axis axis, char* out, std::size_t size);

// The two fields of a sentence, value and hemisphere, to units.  The value
// is ddmm (latitude) or dddmm (longitude; leading zeros may be left out,
// but the minutes have two digits), then optionally "." and any number of
// decimals, rounded to four, halves up.
int coord_from_fields(const sentence_field& value, const sentence_field& hemisphere,
                      coord_axis axis, long* units);
