// SPDX-License-Identifier: MIT
// fixes.h - a receiver's fixes and the track they make.
//
// A receiver that is not transferring streams its position as NMEA 0183
// fix sentences, each second one of each kind it speaks:
//
//   $GPGGA,hhmmss.ss,ddmm.mmmm,N,dddmm.mmmm,W,q,nn,h.h,alt,M,...   time, position, quality, elevation
//   $GPRMC,hhmmss.ss,A,ddmm.mmmm,N,dddmm.mmmm,W,kn,deg,ddmmyy,...  time, status, position, date
//   $GPGLL,ddmm.mmmm,N,dddmm.mmmm,W,hhmmss.ss,A,...                position, time, status
//
// Sentences of the same time are one fix: its position, its date (RMC)
// with its time, its elevation (GGA).  A fix the receiver marks invalid
// (RMC or GLL status V, GGA quality 0) is left out and counted.  The track
// is one segment while the time goes on evenly; where it jumps back, or
// leaps forward by more than track_gap_seconds, a new segment begins.
#pragma once

#include "sentence.h"

constexpr long track_gap_seconds = 60;
constexpr long centiseconds_per_day = 24L * 60 * 60 * 100;

// One fix sentence, read.
struct fix_part {
    long time;          // centiseconds since midnight UTC; -1 when not given
    long date;          // days since 1970-01-01 (RMC); -1 when not given
    bool valid;         // what the receiver says of it
    bool has_position;
    long latitude;      // units of 0.0001 minute (sentence.h)
    long longitude;
    bool has_elevation; // GGA's antenna altitude, metres above mean sea level
    char elevation[16]; // as the sentence gives it, a plain decimal number
};

// The fields of a GGA, RMC or GLL sentence (as sentence_split gives them,
// the address first; `type` is "GGA", "RMC" or "GLL") into *out: 0, or -1
// with *why saying what is wrong.  An invalid fix without a position is a
// good sentence.
int read_fix(const char* type, const sentence_field* fields, int count, fix_part* out, const char** why);

// A point of the track.
struct track_point {
    long latitude;
    long longitude;
    bool has_elevation;
    char elevation[16];
    bool has_time; // a date and a time
    long long time; // centiseconds since 1970-01-01 UTC
};

// Where the builder hands each point; `new_segment` for the first of a
// segment.
struct track_sink {
    void* context;
    void (*point)(void* context, const track_point& point, bool new_segment);
};

struct track_builder {
    const track_sink* sink;
    bool pending;     // a fix is being put together
    fix_part fix;
    long last_date;   // the date of the latest fix that had one, and its time
    long last_date_time;
    bool have_previous;
    bool previous_timed;
    long long previous_time; // of the last point handed on: an instant, or a time of day
    long fixes;       // fixes seen
    long invalid;     // of them, marked invalid by the receiver
    long points;
    long segments;
};

void track_start(track_builder* b, const track_sink* sink);
// One fix sentence; the fix before it is handed on when this one is of
// another time.
void track_take(track_builder* b, const fix_part& part);
// The last fix.
void track_finish(track_builder* b);

// "2026-12-25T08:01:02Z" (with ".50" when there are hundredths) into
// `out` of at least 32 bytes.
void track_time_text(long long centiseconds, char* out);
