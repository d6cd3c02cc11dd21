// SPDX-License-Identifier: MIT
// fixes.cpp - GGA, RMC and GLL sentences read, and fixes made a track.
#include "fixes.h"

#include "lines.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns the fields of GGA, RMC and GLL sentences into fix parts, and joins the parts into track
// points handed to a sink. read_fix fills one part from one sentence; track_take merges
// neighbouring parts that tell the same time of day into one pending fix. hand_on sends that fix
// out once a part of another time, or of none, arrives or track_finish is called. The builder
// carries the latest date and the previous point's time between fixes, to date those without a
// date and to split segments. track_start comes first, and track_finish last, or the final fix
// stays pending.
bool digits(const sentence_field& f, int from, int count)
{
    if (f.length < from + count)
        return false;
    for (int i = from; i < from + count; ++i)
        if (f.text[i] < '0' || f.text[i] > '9')
            return false;
    return true;
}

// Checks nothing itself: callers run digits over the same characters first, which also proves the
// field long enough.
int two(const sentence_field& f, int at)
{
    return (f.text[at] - '0') * 10 + (f.text[at + 1] - '0');
}

// hhmmss with any decimals: centiseconds since midnight, -1 when empty,
// -2 when not a time.
long time_of(const sentence_field& f)
{
    if (f.length == 0)
        return -1;
    if (!digits(f, 0, 6))
        return -2;
    int h = two(f, 0), m = two(f, 2), s = two(f, 4);
    // A leap second, told as 60, is refused as well.
    if (h > 23 || m > 59 || s > 59)
        return -2;
    long hundredths = 0;
    if (f.length > 6) {
        if (f.text[6] != '.')
            return -2;
        for (int i = 7; i < f.length; ++i) {
            if (f.text[i] < '0' || f.text[i] > '9')
                return -2;
            // Digits past the second decimal are checked but cut off, not rounded: ".5" gives 50
            // and ".789" gives 78.
            if (i < 9)
                hundredths += (f.text[i] - '0') * (i == 7 ? 10 : 1);
        }
    }
    // 123519.5 gives ((12 * 60 + 35) * 60 + 19) * 100 + 50 = 4531950.
    return ((h * 60L + m) * 60 + s) * 100 + hundredths;
}

// Days since 1970-01-01 of a civil date.
long days_from_civil(long y, long m, long d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4, yoe 369, doy
    // 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, over the same 400-year eras of 146097 days and years that begin
// in March.
void civil_from_days(long z, long* y, long* m, long* d)
{
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    // Takes the leap days out of doe before dividing by 365; day 135080 of an era gives 134991 /
    // 365 = 369.
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp + (mp < 10 ? 3 : -9);
    *y = yoe + era * 400 + (*m <= 2);
}

// ddmmyy: days since 1970, -1 when empty, -2 when not a date.  Two-digit
// years are 1980-2079, the years a GPS receiver has told.
long date_of(const sentence_field& f)
{
    if (f.length == 0)
        return -1;
    if (f.length != 6 || !digits(f, 0, 6))
        return -2;
    long d = two(f, 0), m = two(f, 2), y = two(f, 4);
    y += y >= 80 ? 1900 : 2000;
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is tested before it indexes the table. The table gives February 29 days, so the
    // last test refuses the 29th in common years.
    if (m < 1 || m > 12 || d < 1 || d > month_days[m - 1] || (m == 2 && d == 29 && !leap))
        return -2;
    return days_from_civil(y, m, d);
}

// A plain decimal number, as an elevation is given.
bool decimal(const sentence_field& f)
{
    int i = 0;
    if (i < f.length && (f.text[i] == '-' || f.text[i] == '+'))
        ++i;
    int whole = 0, fraction = 0;
    while (i < f.length && f.text[i] >= '0' && f.text[i] <= '9')
        ++i, ++whole;
    if (i < f.length && f.text[i] == '.') {
        ++i;
        while (i < f.length && f.text[i] >= '0' && f.text[i] <= '9')
            ++i, ++fraction;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "-", "." and
    // an empty field do not.
    return i == f.length && whole + fraction > 0;
}

// The four fields of a position from fields[at]; empty fields are no
// position.
int position_of(const sentence_field* f, int at, fix_part* out, const char** why)
{
    // Only all four fields empty count as no position, which is no error; a partly filled position
    // goes on to coord_from_fields.
    if (f[at].length == 0 && f[at + 1].length == 0 && f[at + 2].length == 0 && f[at + 3].length == 0) {
        out->has_position = false;
        return 0;
    }
    int r = coord_from_fields(f[at], f[at + 1], axis_latitude, &out->latitude);
    if (r != coord_ok) {
        *why = position_fault(r, axis_latitude);
        return -1;
    }
    r = coord_from_fields(f[at + 2], f[at + 3], axis_longitude, &out->longitude);
    if (r != coord_ok) {
        *why = position_fault(r, axis_longitude);
        return -1;
    }
    out->has_position = true;
    return 0;
}

int status_of(const sentence_field& f, bool* valid, const char** why)
{
    if (f.length != 1 || (f.text[0] != 'A' && f.text[0] != 'V')) {
        *why = "the status is not A or V";
        return -1;
    }
    *valid = f.text[0] == 'A';
    return 0;
}

// An empty time passes and leaves -1; only a malformed one fails.
int time_field(const sentence_field& f, fix_part* out, const char** why)
{
    out->time = time_of(f);
    if (out->time == -2) {
        *why = "the time is not hhmmss";
        return -1;
    }
    return 0;
}

int read_gga(const sentence_field* f, int count, fix_part* out, const char** why)
{
    // fields[0] is not one of the data fields, so the count is one more than the message tells.
    if (count < 11) {
        *why = "a GGA sentence has at least 10 fields";
        return -1;
    }
    if (time_field(f[1], out, why) != 0 || position_of(f, 2, out, why) != 0)
        return -1;
    if (f[6].length != 1 || f[6].text[0] < '0' || f[6].text[0] > '9') {
        *why = "the fix quality is not a digit";
        return -1;
    }
    out->valid = f[6].text[0] != '0';
    if (f[9].length > 0) {
        // The length must leave room for the closing NUL in out->elevation.
        if (!decimal(f[9]) || f[9].length >= static_cast<int>(sizeof out->elevation)) {
            *why = "the altitude is not a number";
            return -1;
        }
        std::memcpy(out->elevation, f[9].text, static_cast<std::size_t>(f[9].length));
        out->elevation[f[9].length] = '\0';
        out->has_elevation = true;
    }
    return 0;
}

int read_rmc(const sentence_field* f, int count, fix_part* out, const char** why)
{
    if (count < 10) {
        *why = "an RMC sentence has at least 9 fields";
        return -1;
    }
    if (time_field(f[1], out, why) != 0 || status_of(f[2], &out->valid, why) != 0
        || position_of(f, 3, out, why) != 0)
        return -1;
    out->date = date_of(f[9]);
    if (out->date == -2) {
        *why = "the date is not ddmmyy";
        return -1;
    }
    return 0;
}

int read_gll(const sentence_field* f, int count, fix_part* out, const char** why)
{
    if (count < 5) {
        *why = "a GLL sentence has at least 4 fields";
        return -1;
    }
    if (position_of(f, 1, out, why) != 0)
        return -1;
    // The time and status may be missing from a GLL sentence: without a status the fix counts as
    // valid.
    out->valid = true;
    if (count >= 6 && time_field(f[5], out, why) != 0)
        return -1;
    if (count >= 7 && status_of(f[6], &out->valid, why) != 0)
        return -1;
    return 0;
}

void hand_on(track_builder* b)
{
    const fix_part& f = b->fix;
    ++b->fixes;
    if (!f.valid || !f.has_position) {
        // An invalid fix leaves the dates and previous time alone, so it does not itself break a
        // segment.
        ++b->invalid;
        return;
    }
    track_point p{};
    p.latitude = f.latitude;
    p.longitude = f.longitude;
    p.has_elevation = f.has_elevation;
    std::memcpy(p.elevation, f.elevation, sizeof p.elevation);
    // The date: the fix's own, else the latest one told, a day on when the
    // time of day has gone round past midnight since.
    long date = f.date;
    // Half a day's margin tells midnight from a time slightly out of order: after 23:59:59
    // (8639900), 00:00:01 (100) is the next day, while 23:59:58 keeps the date.
    if (date < 0 && b->last_date >= 0 && f.time >= 0)
        date = b->last_date + (f.time < b->last_date_time - centiseconds_per_day / 2 ? 1 : 0);
    p.has_time = f.time >= 0 && date >= 0;
    if (p.has_time)
        p.time = static_cast<long long>(date) * centiseconds_per_day + f.time;
    // A derived date is kept too, so the date moves on over several midnights without being told
    // again.
    if (date >= 0 && f.time >= 0) {
        b->last_date = date;
        b->last_date_time = f.time;
    }

    bool timed = f.time >= 0;
    long long now = p.has_time ? p.time : f.time;
    bool new_segment = !b->have_previous;
    // Without a time on both points no gap can be measured, and the segment goes on.
    if (b->have_previous && timed && b->previous_timed) {
        long long step = now - b->previous_time;
        if (!p.has_time && step < -centiseconds_per_day / 2)
            step += centiseconds_per_day; // a time of day past midnight
        // Going back in time starts a segment, as does a step longer than the gap; one exactly as
        // long does not.
        new_segment = step < 0 || step > track_gap_seconds * 100;
    }
    b->have_previous = true;
    b->previous_timed = timed;
    b->previous_time = now;
    ++b->points;
    if (new_segment)
        ++b->segments;
    b->sink->point(b->sink->context, p, new_segment);
}

} // namespace

// Any type other than GGA or RMC is read as GLL, so the caller must sort out other sentences
// beforehand. On -1, `out` may be partly filled.
int read_fix(const char* type, const sentence_field* fields, int count, fix_part* out, const char** why)
{
    *out = fix_part();
    // Zero would mean midnight, and for the date 1970-01-01, so "not told" needs -1.
    out->time = -1;
    out->date = -1;
    if (std::strcmp(type, "GGA") == 0)
        return read_gga(fields, count, out, why);
    if (std::strcmp(type, "RMC") == 0)
        return read_rmc(fields, count, out, why);
    return read_gll(fields, count, out, why);
}

// The sink is kept by pointer and must outlive the builder's use.
void track_start(track_builder* b, const track_sink* sink)
{
    *b = track_builder();
    b->sink = sink;
    b->last_date = -1;
}

void track_take(track_builder* b, const fix_part& part)
{
    // Parts without a time are never merged, since nothing shows they belong together.
    if (b->pending && part.time >= 0 && part.time == b->fix.time) {
        fix_part& f = b->fix;
        // One invalid sentence makes the whole fix invalid; for position, date and elevation the
        // first one told stands.
        f.valid = f.valid && part.valid;
        if (!f.has_position && part.has_position) {
            f.has_position = true;
            f.latitude = part.latitude;
            f.longitude = part.longitude;
        }
        if (f.date < 0)
            f.date = part.date;
        if (!f.has_elevation && part.has_elevation) {
            f.has_elevation = true;
            std::memcpy(f.elevation, part.elevation, sizeof f.elevation);
        }
        return;
    }
    if (b->pending)
        hand_on(b);
    b->fix = part;
    b->pending = true;
}

void track_finish(track_builder* b)
{
    if (b->pending)
        hand_on(b);
    // Clearing this keeps a second call from handing the same fix on twice.
    b->pending = false;
}

// `out` needs room for 32 bytes, and the time must not be negative, as the remainder would be too.
// 4531950 becomes 1970-01-01T12:35:19.50Z.
void track_time_text(long long centiseconds, char* out)
{
    long long days = centiseconds / centiseconds_per_day;
    long rest = static_cast<long>(centiseconds % centiseconds_per_day);
    long y, m, d;
    civil_from_days(static_cast<long>(days), &y, &m, &d);
    long seconds = rest / 100;
    int n = std::snprintf(out, 32, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", y, m, d, seconds / 3600, seconds / 60 % 60,
                          seconds % 60);
    if (rest % 100 != 0)
        n += std::snprintf(out + n, static_cast<std::size_t>(32 - n), ".%02ld", rest % 100);
    std::snprintf(out + n, static_cast<std::size_t>(32 - n), "Z");
}
