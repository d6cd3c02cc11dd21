// SPDX-License-Identifier: MIT
// The pure parts of wpconv: sentence checksums and fields, positions both
// ways, names folded and told apart (and kept), routes spread over
// sentences, fixes read, and the GPX and KML reader fed in pieces of any
// size.
#include "document.h"
#include "fixes.h"
#include "gpx.h"
#include "lines.h"
#include "names.h"
#include "sentence.h"
#include "xml_reader.h"

#include "check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------

void test_checksums()
{
    // As the receiver's lines are told (sentence_classify) and as a file's
    // lines are judged (strict: the first "*" begins the checksum).
    struct row {
        std::string line;
        // The looser reading sees a checksum only in a "*" and two hex digits at the very end.
        // Without that the line counts as unchecked, even where the strict reading calls it
        // damaged.
        sentence_kind kind;
        sentence_kind strict;
        int computed; // the strict reading's, checked unless sentence_other
    };
    // XOR undoes itself, so in the row with two stars 0x5A ^ 'C' ^ 'A' ^ 'R' ^ 'P' ^ 'K' is the
    // checksum of the body as far as "HRW", where the strict reading stops. In the UTF-8 row 0xC3
    // ^ 0xA9 gives 0x6A.
    const row rows[] = {
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5A", sentence_good, sentence_good, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5a", sentence_good, sentence_good, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5B", sentence_damaged, sentence_damaged, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK", sentence_unchecked, sentence_unchecked, 0x5A},
        // Anything but two hex digits after a "*" is a line cut or garbled
        // in its checksum.
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5", sentence_unchecked, sentence_damaged, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5G", sentence_unchecked, sentence_damaged, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*", sentence_unchecked, sentence_damaged, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5AB", sentence_unchecked, sentence_damaged, 0x5A},
        {"$GPWPL,5412.384,N,00251.907,W,HRW*CARPK*5A", sentence_damaged, sentence_damaged,
         0x5A ^ 'C' ^ 'A' ^ 'R' ^ 'P' ^ 'K'},
        {"$*00", sentence_good, sentence_good, 0},
        {"$", sentence_unchecked, sentence_unchecked, 0},
        // Bytes above 0x7F count as themselves, not sign-extended.
        {"$\xC3\xA9*6A", sentence_good, sentence_good, 0x6A},
        {"GPWPL,1*00", sentence_other, sentence_other, 0},
        {"", sentence_other, sentence_other, 0},
    };
    for (const row& r : rows) {
        // Both calls are handed this one variable, and it is compared only after the second, so
        // the value checked is the strict reading's.
        int computed = -1;
        sentence_kind kind = sentence_classify(r.line.data(), r.line.size(), &computed);
        check(kind == r.kind, "classify " + quoted(r.line) + ": kind " + std::to_string(kind));
        kind = sentence_classify_strict(r.line.data(), r.line.size(), &computed);
        check(kind == r.strict, "strictly " + quoted(r.line) + ": kind " + std::to_string(kind));
        if (r.strict != sentence_other)
            check(computed == r.computed, "strictly " + quoted(r.line) + ": computed " + std::to_string(computed));
    }
    // The unchecked line above: its XOR is that of the whole line after "$".
    std::string body = "GPWPL,5412.384,N,00251.907,W,HRWCARPK";
    // Both the "$" and the "*" stay outside the sum, so the body is passed without them.
    check(sentence_checksum(body.data(), body.size()) == 0x5A, "checksum of the fell-walk car park");

    char out[16];
    // 7 characters of body, the "$", the "*" and two digits make 11. The terminating NUL is
    // written too but not counted, so 12 of the 16 bytes are used.
    int made = sentence_make("GPWPL,A", out, sizeof out);
    check(made == 11 && std::strcmp(out, "$GPWPL,A*31") == 0, std::string("sentence_make gives ") + out);
    // The body alone is 16 characters, and with "$", "*", two digits and the NUL it would need 20
    // and one more. The sentence is refused, not cut.
    check(sentence_make("GPWPL,ABCDEFGHIJ", out, sizeof out) == -1, "sentence_make refuses a small buffer");
}

void test_fields()
{
    struct row {
        std::string line;
        // A body without characters still has one field, an empty one. That is why "$" expects a
        // list holding an empty string, while an empty list means refusal.
        std::vector<std::string> fields; // empty: -1 expected
    };
    const row rows[] = {
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5A", {"GPWPL", "5412.384", "N", "00251.907", "W", "HRWCARPK"}},
        {"$GPWPL,,,*00", {"GPWPL", "", "", ""}},
        {"$GPRTE,1,1,c,R", {"GPRTE", "1", "1", "c", "R"}},
        // The body ends at the first "*", whatever follows it.
        {"$A,B*C", {"A", "B"}},
        {"$A,B*4", {"A", "B"}},
        {"$", {""}},
        {"no dollar", {}},
        {"$1,2,3,4,5,6,7,8", {}}, // more than the 6 fields allowed below
    };
    for (const row& r : rows) {
        // Six is just enough for the waypoint sentence of the first row, the address included. The
        // row with eight fields has to be refused, not shortened to six.
        sentence_field f[6];
        int n = sentence_split(r.line.data(), r.line.size(), f, 6);
        if (r.fields.empty()) {
            check(n == -1, "split " + quoted(r.line) + " refused");
            continue;
        }
        // The count is compared first and the loop runs only while all is equal, so a wrong count
        // never leads to a read beyond either list.
        bool same = n == static_cast<int>(r.fields.size());
        // A field is a pointer into the line and a length, with no NUL behind it, so it has to be
        // copied by length. The line must outlive its fields.
        for (int i = 0; same && i < n; ++i)
            same = std::string(f[i].text, static_cast<std::size_t>(f[i].length)) == r.fields[static_cast<std::size_t>(i)];
        check(same, "split " + quoted(r.line) + ": " + std::to_string(n) + " fields");
    }
}

// ---------------------------------------------------------------------------

constexpr long deg = coord_units_per_degree;

void test_degrees_in()
{
    struct row {
        const char* text;
        coord_axis axis;
        int result;
        // A unit is a ten-thousandth of a minute, 600000 to the degree. For 54.2064 the fraction
        // gives 0.2064 * 600000 = 123840, which is 12.3840 minutes.
        long units;
    };
    // Digits far beyond any precision must neither overflow nor change the result. The string has
    // a name because the row keeps only a pointer to its characters.
    const std::string long_zeros = "54." + std::string(1000, '0') + "1";
    // The range is judged on the value as written, before rounding. 90.0000001 is only 0.06 of a
    // unit past the pole and would round back to it, yet it is refused. 89.99999999 is inside, and
    // its 599999.994 units round up to the pole itself. For halves, 0.0000025 * 600000 is 1.5,
    // which gives 2.
    const row rows[] = {
        {"54.2064", axis_latitude, coord_ok, 54 * deg + 123840},
        {"-2.8651167", axis_longitude, coord_ok, -(2 * deg + 519070)},
        {" +54.5\n", axis_latitude, coord_ok, 54 * deg + deg / 2},
        {".5", axis_latitude, coord_ok, deg / 2},
        {"5.", axis_latitude, coord_ok, 5 * deg},
        {"00000000054.5", axis_latitude, coord_ok, 54 * deg + deg / 2},
        {long_zeros.c_str(), axis_latitude, coord_ok, 54 * deg},
        // The poles and the date line are in range, a hair past them is not.
        {"90", axis_latitude, coord_ok, 90 * deg},
        {"-90.000", axis_latitude, coord_ok, -90 * deg},
        {"90.0000001", axis_latitude, coord_out_of_range, 0},
        {"-90.00000000000000000000000000001", axis_latitude, coord_out_of_range, 0},
        {"89.99999999", axis_latitude, coord_ok, 90 * deg},
        {"180", axis_longitude, coord_ok, 180 * deg},
        {"-180", axis_longitude, coord_ok, -180 * deg},
        {"180.0000001", axis_longitude, coord_out_of_range, 0},
        {"-180.5", axis_longitude, coord_out_of_range, 0},
        {"100", axis_latitude, coord_out_of_range, 0},
        {"1000", axis_longitude, coord_out_of_range, 0},
        {"99999999999999999999999999", axis_longitude, coord_out_of_range, 0},
        // Negative zero, and a negative value that rounds to zero, are zero.
        {"-0", axis_latitude, coord_ok, 0},
        {"-0.0000000001", axis_longitude, coord_ok, 0},
        // Exactly halfway between two units rounds away from zero.
        {"0.0000025", axis_latitude, coord_ok, 2},
        {"-0.0000025", axis_latitude, coord_ok, -2},
        {"0.00000249999", axis_latitude, coord_ok, 1},
        // 10 degrees 59.99995 minutes and a hair: to 11 degrees 00.0000.
        {"10.99999916666667", axis_latitude, coord_ok, 11 * deg},
        {"10.9999991666", axis_latitude, coord_ok, 11 * deg - 1},
        {"1e1", axis_latitude, coord_not_a_number, 0},
        {"nan", axis_latitude, coord_not_a_number, 0},
        {"", axis_latitude, coord_not_a_number, 0},
        {"-", axis_latitude, coord_not_a_number, 0},
        {".", axis_latitude, coord_not_a_number, 0},
        {"54,5", axis_latitude, coord_not_a_number, 0},
        {"0x10", axis_latitude, coord_not_a_number, 0},
        {"--5", axis_latitude, coord_not_a_number, 0},
        {"5 4", axis_latitude, coord_not_a_number, 0},
    };
    for (const row& r : rows) {
        // A filler that no row expects, so a conversion that reports success without storing a
        // result is noticed.
        long units = 12345;
        int result = coord_from_degrees(r.text, std::strlen(r.text), r.axis, &units);
        // Cut to 40 characters, or the row with a thousand zeros would fill the screen when it
        // fails.
        std::string what = std::string("from degrees ") + quoted(std::string(r.text).substr(0, 40));
        check(result == r.result, what + ": result " + std::to_string(result));
        // After a refusal the units are not looked at; the 0 in those rows only fills the column.
        if (r.result == coord_ok)
            check(units == r.units, what + ": units " + std::to_string(units) + ", not " + std::to_string(r.units));
    }
}

void test_degrees_out()
{
    struct row {
        long units;
        const char* text;
    };
    // Seven decimals at most, with trailing zeros dropped but one digit kept after the point. One
    // unit is 1/600000 of a degree, or 0.00000166..., written 0.0000017. Neighbouring units lie
    // about 17 steps of the last decimal apart, so the rounded text still leads back to the right
    // one.
    const row rows[] = {
        {54 * deg + 123840, "54.2064"},
        {-(2 * deg + 519070), "-2.8651167"},
        {0, "0.0"},
        {1, "0.0000017"},
        {-1, "-0.0000017"},
        {90 * deg, "90.0"},
        {-180 * deg, "-180.0"},
        {11 * deg - 1, "10.9999983"},
    };
    for (const row& r : rows) {
        char out[32];
        check(coord_to_degrees(r.units, out, sizeof out) == coord_ok && std::strcmp(out, r.text) == 0,
              "to degrees " + std::to_string(r.units) + ": " + out + ", not " + r.text);
    }
    // "54.0" has four characters and needs a fifth byte for its NUL, so this buffer is too small
    // by one.
    char tiny[4];
    check(coord_to_degrees(54 * deg, tiny, sizeof tiny) == coord_no_room, "to degrees refuses a small buffer");
}

void test_fields_out_and_in()
{
    struct row {
        long units;
        coord_axis axis;
        const char* fields; // value,hemisphere
    };
    // Latitudes have two digits of degrees and longitudes three, padded with zeros. Zero itself
    // goes to N or E, and a single unit below it is 0000.0001 S. One unit short of 11 degrees must
    // read 59.9999 minutes, never 60.0000.
    const row rows[] = {
        {54 * deg + 123840, axis_latitude, "5412.3840,N"},
        {-(2 * deg + 519070), axis_longitude, "00251.9070,W"},
        {0, axis_latitude, "0000.0000,N"},
        {0, axis_longitude, "00000.0000,E"},
        {-1, axis_latitude, "0000.0001,S"},
        {90 * deg, axis_latitude, "9000.0000,N"},
        {-90 * deg, axis_latitude, "9000.0000,S"},
        {180 * deg, axis_longitude, "18000.0000,E"},
        {-180 * deg, axis_longitude, "18000.0000,W"},
        {11 * deg, axis_latitude, "1100.0000,N"},
        {11 * deg - 1, axis_latitude, "1059.9999,N"},
    };
    for (const row& r : rows) {
        char out[32];
        int result = coord_to_fields(r.units, r.axis, out, sizeof out);
        check(result == coord_ok && std::strcmp(out, r.fields) == 0,
              "to fields " + std::to_string(r.units) + ": " + out + ", not " + r.fields);
        // And back.
        const char* comma = std::strchr(r.fields, ',');
        // The expected text is split at its comma without copying: both fields point into it, and
        // their lengths keep the comma out.
        sentence_field value{r.fields, static_cast<int>(comma - r.fields)};
        sentence_field hemisphere{comma + 1, static_cast<int>(std::strlen(comma + 1))};
        long units = 12345;
        // Reading the expected text, not the text just written, keeps the two directions apart: a
        // fault in the writer can't be hidden by a matching one in the reader.
        check(coord_from_fields(value, hemisphere, r.axis, &units) == coord_ok && units == r.units,
              std::string("from fields ") + r.fields + ": " + std::to_string(units));
    }
}

void test_fields_in()
{
    struct row {
        const char* value;
        const char* hemisphere;
        // Decides which hemisphere letters are accepted and how many digits of degrees: "N" is
        // refused for a longitude, and 05412.384 is a digit too long for a latitude.
        coord_axis axis;
        int result;
        long units;
    };
    // The last two digits before the point are the minutes, so 412.5 is 4 degrees 12.5 minutes, or
    // 4 * deg + 125000. 1059.99995 rounds up to 60.0000 minutes and has to carry into 11 degrees.
    // As with decimal degrees, the range comes before rounding: 9000.00001 is refused although it
    // would round to the pole.
    const row rows[] = {
        {"5412.384", "N", axis_latitude, coord_ok, 54 * deg + 123840},
        {"00251.907", "W", axis_longitude, coord_ok, -(2 * deg + 519070)},
        {"412.5", "S", axis_latitude, coord_ok, -(4 * deg + 125000)},
        {"5412", "N", axis_latitude, coord_ok, 54 * deg + 120000},
        {"0000.0000", "S", axis_latitude, coord_ok, 0},
        // Decimals past the fourth round it, halves up, carrying into degrees.
        {"1059.99995", "N", axis_latitude, coord_ok, 11 * deg},
        {"1059.99994999", "N", axis_latitude, coord_ok, 11 * deg - 1},
        {"17959.99996", "E", axis_longitude, coord_ok, 180 * deg},
        {"9000.0000", "N", axis_latitude, coord_ok, 90 * deg},
        {"9000.00001", "N", axis_latitude, coord_out_of_range, 0},
        {"9000.0001", "S", axis_latitude, coord_out_of_range, 0},
        {"18000.0000", "W", axis_longitude, coord_ok, -180 * deg},
        {"18000.0001", "W", axis_longitude, coord_out_of_range, 0},
        {"9100.0000", "N", axis_latitude, coord_out_of_range, 0},
        {"5460.000", "N", axis_latitude, coord_bad_minutes, 0},
        {"5412.384", "E", axis_latitude, coord_bad_hemisphere, 0},
        {"5412.384", "n", axis_latitude, coord_bad_hemisphere, 0},
        {"5412.384", "", axis_latitude, coord_bad_hemisphere, 0},
        {"00251.907", "N", axis_longitude, coord_bad_hemisphere, 0},
        {"", "N", axis_latitude, coord_not_a_number, 0},
        {"54.12", "N", axis_latitude, coord_not_a_number, 0},
        {"05412.384", "N", axis_latitude, coord_not_a_number, 0},
        {"5412.3a", "N", axis_latitude, coord_not_a_number, 0},
        {"-5412.384", "N", axis_latitude, coord_not_a_number, 0},
        {"5412.38.4", "N", axis_latitude, coord_not_a_number, 0},
    };
    for (const row& r : rows) {
        // The lengths come from the text, so an empty string becomes a field of length zero, as
        // two commas side by side would give.
        sentence_field value{r.value, static_cast<int>(std::strlen(r.value))};
        sentence_field hemisphere{r.hemisphere, static_cast<int>(std::strlen(r.hemisphere))};
        // Again a filler that no row expects, to show up a success that stored nothing.
        long units = 12345;
        int result = coord_from_fields(value, hemisphere, r.axis, &units);
        std::string what = std::string("from fields ") + r.value + "," + r.hemisphere;
        check(result == r.result, what + ": result " + std::to_string(result));
        if (r.result == coord_ok)
            check(units == r.units, what + ": units " + std::to_string(units));
    }
}

// Every unit value goes to decimal degrees and back unchanged, and to the
// sentence's fields and back: a sweep of the whole range, and every value
// near the equator, the poles, the prime meridian and the date line.
void test_round_trips()
{
    // Counts the values really tried, since loops with wrong bounds would otherwise pass without
    // checking anything.
    long checked = 0;
    // Takes one value through both written forms. It is captured by reference so that the count
    // adds up over all the loops below.
    auto one = [&checked](long units, coord_axis axis) {
        char degrees[32];
        char fields[32];
        long back = 0;
        coord_to_degrees(units, degrees, sizeof degrees);
        bool ok = coord_from_degrees(degrees, std::strlen(degrees), axis, &back) == coord_ok && back == units;
        coord_to_fields(units, axis, fields, sizeof fields);
        const char* comma = std::strchr(fields, ',');
        sentence_field value{fields, static_cast<int>(comma - fields)};
        // The hemisphere is always one letter, so the length is fixed and whatever follows it in
        // the buffer is left out.
        sentence_field hemisphere{comma + 1, 1};
        long back2 = 0;
        // Joined with the first result to make one check per value. The second reading is skipped
        // once the first has failed, and the message shows both texts.
        ok = ok && coord_from_fields(value, hemisphere, axis, &back2) == coord_ok && back2 == units;
        check(ok, "round trip of " + std::to_string(units) + " via " + degrees + " and " + fields);
        ++checked;
    };
    // 7919 is a prime that doesn't divide the 600000 units of a degree, so the steps land on ever
    // different minutes and decimals and not on the same ones in each degree.
    for (long u = -90 * deg; u <= 90 * deg; u += 7919)
        one(u, axis_latitude);
    for (long u = -180 * deg; u <= 180 * deg; u += 7919)
        one(u, axis_longitude);
    // At the poles half of the 4001 values would be out of range and are left out, which makes
    // 2001 there and 8003 for each axis.
    for (long centre : {-90 * deg, 0L, 90 * deg})
        for (long u = centre - 2000; u <= centre + 2000; ++u)
            if (u >= -90 * deg && u <= 90 * deg)
                one(u, axis_latitude);
    for (long centre : {-180 * deg, 0L, 180 * deg})
        for (long u = centre - 2000; u <= centre + 2000; ++u)
            if (u >= -180 * deg && u <= 180 * deg)
                one(u, axis_longitude);
    check(checked > 50000, "round trips checked: " + std::to_string(checked));
}

// ---------------------------------------------------------------------------

void test_names()
{
    // With ICU other scripts are transliterated; without it they are
    // written as the stand-in.  `out_icu` is empty where both are the same.
    const bool icu = *name_transliteration() != '\0';
    struct row {
        std::string in;
        // The most characters the folded name may have. It applies to the result, not to the
        // input: a letter that folds to two takes two of them.
        int length;
        std::string out;
        // The flags of all that happened, joined by "or". Tidying blanks is not reported: "two
        // words" comes from a much looser text with 0 here.
        unsigned changes;
        std::string out_icu;
    };
    const unsigned ascii = change_ascii, stand_in = change_stand_in, cut = change_cut;
    const row rows[] = {
        {"Cairn", 8, "Cairn", 0, ""},
        {"Caf\xc3\xa9 du Port", 20, "Cafe du Port", ascii, ""},
        {"Caf\xc3\xa9 Z\xc3\xbcrich", 8, "Cafe Zur", ascii | cut, ""},
        {"Cafe\xcc\x81 Zu\xcc\x88rich", 20, "Cafe Zurich", ascii, ""},          // decomposed accents
        {"\xc5\x81\xc3\xb3\x64\xc5\xba", 8, "Lodz", ascii, ""},            // Łódź
        {"Stra\xc3\x9f" "e", 8, "Strasse", ascii, ""},                      // Straße
        {"\xc5\x92uvre", 8, "OEuvre", ascii, ""},                           // Œuvre
        {"\xc3\x86" "ble", 3, "AEb", ascii | cut, ""},                      // Æble, cut
        {"\xc4\xb3ssel", 8, "ijssel", ascii, ""},                           // ĳssel
        {"\xc5\xb8\xc5\xbf", 8, "Ys", ascii, ""},                           // Ÿſ, the table's last rows
        {"\xc3\x80\xc3\xbf", 8, "Ay", ascii, ""},                           // Àÿ, its first and Latin-1's last
        {"\xc3\x97\xc3\xb7", 8, "x/", ascii, ""},                           // × ÷
        // Curly quotes, dashes and the ellipsis as a typist writes them.
        {"\xe2\x80\x9cTop\xe2\x80\x9d \xe2\x80\x93 Joe\xe2\x80\x99s\xe2\x80\xa6", 20, "\"Top\" - Joe's...", ascii, ""},
        {"a,b*c$d!e\\f^g~h", 20, "a_b_c_d_e_f_g_h", stand_in, ""},
        {"  two\n\t words  ", 20, "two words", 0, ""},
        {"a\xc2\xa0" "b\xe2\x80\x83" "c", 8, "a b c", 0, ""},               // no-break and em spaces
        {"\xe6\x9d\xb1\xe4\xba\xac\xe9\xa7\x85", 20, "___", stand_in, "dong jing yi"}, // 東京駅
        {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", 8, "_____", stand_in, "Athena"}, // Αθήνα
        {"Gare \xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", 20, "Gare ______", stand_in, "Gare Moskva"},
        {"\xff\xfe", 8, "__", stand_in, ""},                                 // not UTF-8
        {"ab\xc3", 8, "ab_", stand_in, ""},                                   // cut short
        {"\xc0\xaf", 8, "__", stand_in, ""},                                 // overlong "/"
        {"\xed\xa0\x80", 8, "___", stand_in, ""},                            // a surrogate
        {"\xf4\x90\x80\x80", 8, "____", stand_in, ""},                       // past U+10FFFF
        {"bell\x07\x7f", 8, "bell__", stand_in, ""},
        {"HARROWBY FELL", 8, "HARROWBY", cut, ""},
        {"ABCDEFG HIJ", 8, "ABCDEFG", cut, ""},                              // no blank left at the end
        {"   ", 8, "", 0, ""},
        {"", 8, "", 0, ""},
    };
    for (const row& r : rows) {
        // Not zero, so that the rows expecting no change would fail if the fold left this
        // unwritten.
        unsigned changes = 99;
        std::string whole;
        std::string got = name_fold(r.in, r.length, &changes, &whole);
        // The ICU text in the table is the full one and is cut here to the row's length, so a row
        // with a shorter limit needs no second spelling.
        const std::string& want = icu && !r.out_icu.empty() ? r.out_icu.substr(0, static_cast<std::size_t>(r.length)) : r.out;
        // A transliterated name counts as turned into ASCII and not as stood in for, so its flags
        // can't be taken from the row. The cut flag follows from the length: "dong jing yi" has 12
        // characters, within the 20 allowed.
        unsigned want_changes = icu && !r.out_icu.empty() ? ascii | (r.out_icu.size() > static_cast<std::size_t>(r.length) ? cut : 0) : r.changes;
        check(got == want && changes == want_changes,
              "fold " + quoted(r.in) + ": " + quoted(got) + " " + std::to_string(changes) + ", not " + quoted(want)
                  + " " + std::to_string(want_changes));
        // The whole name must begin with the cut one. It must be longer if the cut flag is set and
        // the same if not, since name_claim takes both and looks in the whole name for the digits
        // that were lost.
        check(whole.compare(0, got.size(), got) == 0 && (changes & cut ? whole.size() > got.size() : whole == got),
              "fold " + quoted(r.in) + ": the whole name " + quoted(whole));
    }
}

void test_claims()
{
    struct row {
        const char* name;
        // Tells the points apart; the longitude is 0 for all of them. The same name at the same
        // latitude is the same point, and at another latitude a different one.
        long latitude;
        bool is_route;
        int length;
        name_claim_result result;
        const char* given;
    };
    // The order matters, as each claim meets the names given before it. CAIRN2 is already the
    // second CAIRN's when a point asks for it, so that point gets CAIRN22. HRWCARPK fills all 8
    // places, so the digit replaces its last letter and is not added.
    const row rows[] = {
        {"CAIRN", 1, false, 8, name_new, "CAIRN"},
        {"CAIRN", 1, false, 8, name_same_point, "CAIRN"},
        {"CAIRN", 2, false, 8, name_renamed, "CAIRN2"},
        {"CAIRN", 3, false, 8, name_renamed, "CAIRN3"},
        {"CAIRN", 2, false, 8, name_same_point, "CAIRN2"}, // asked for again where it was CAIRN2
        {"CAIRN2", 4, false, 8, name_renamed, "CAIRN22"},
        {"HRWCARPK", 1, false, 8, name_new, "HRWCARPK"},
        {"HRWCARPK", 2, false, 8, name_renamed, "HRWCARP2"},
        {"HRWCARPK", 3, false, 8, name_renamed, "HRWCARP3"},
        {"R", 0, true, 8, name_new, "R"},
        {"R", 0, true, 8, name_renamed, "R2"},
    };
    name_table points;
    name_table routes;
    for (const row& r : rows) {
        std::string given;
        // Points and routes are kept in tables of their own. A route has no position to be known
        // by, so the second R is renamed although its numbers are the same.
        name_table& table = r.is_route ? routes : points;
        // The same text is passed as the cut and as the whole name, as for a name that was short
        // enough, so there are no lost digits to bring back.
        name_claim_result result = name_claim(table, r.name, r.name, r.latitude, 0, r.is_route, r.length, &given);
        check(result == r.result && given == r.given,
              std::string("claim ") + r.name + ": " + std::to_string(result) + " " + given + ", not " + r.given);
    }

    // Names that the cut made equal keep the digits they ended in.
    name_table cut;
    // The cut name, the whole name and the name expected. The digits 17 take the last two of 8
    // places, and the blank left before them goes: "Point17". 117 fits exactly behind "Point".
    // Eight digits would leave nothing of the name, so that point is numbered, and as n2 is taken
    // it becomes n3.
    const char* const kept[][3] = {
        {"Point nu", "Point number 1", "Point nu"},
        {"Point nu", "Point number 2", "Point n2"},
        {"Point nu", "Point number 17", "Point17"},
        {"Point nu", "Point number 117", "Point117"},
        {"Point nu", "Point number 12345678", "Point n3"}, // the digits do not fit: numbered in order
        {"Point nu", "Point number 217", "Point217"},
    };
    // Raised before each claim, so that every name has a point of its own. "Point number 17" comes
    // third and is at latitude 3, which the check after the loop relies on.
    long at = 0;
    for (const auto& k : kept) {
        std::string given;
        name_claim(cut, k[0], k[1], ++at, 0, false, 8, &given);
        check(given == k[2], std::string("claim ") + k[1] + ": " + given + ", not " + k[2]);
    }
    std::string again;
    check(name_claim(cut, "Point nu", "Point number 17", 3, 0, false, 8, &again) == name_same_point && again == "Point17",
          "the same point asked for again gets the name it was given: " + again);

    // Enough names that most of them are kept in the scratch file and the
    // table has grown many times: each found with its place, and names
    // asked for again told apart from them.
    name_table big;
    const long count = 60000;
    // Added straight to the table, without the search for a free name. Each place follows from the
    // name's number, so the loop below can tell a right name with a wrong place.
    for (long i = 0; i < count; ++i)
        name_add(big, "N" + std::to_string(i * 7919), i, -i);
    long found = 0;
    for (long i = 0; i < count; ++i) {
        // Made afresh for each name, so that the place found for the one before can't pass for
        // this one's.
        name_table::place p{};
        // Adds 1 only when the name is found and its place is right; the place is not read unless
        // the search succeeded.
        found += name_find(big, "N" + std::to_string(i * 7919), &p) && p.latitude == i && p.longitude == -i;
    }
    name_table::place none;
    // All the names kept are multiples of 7919, so "N1" was never added and finding it would be an
    // error.
    check(found == count && !name_find(big, "N1", &none), "names kept: " + std::to_string(found) + " found");
    std::string first, second;
    // "N0" was added at 0, 0, so two other points have to be renamed, and the first of them must
    // get its N02 again. No kept number but 0 begins with a zero, so N02 and N03 were free. The
    // claims build on each other and must stay in this order.
    check(name_claim(big, "N0", "N0", 5, 5, false, 8, &first) == name_renamed && first == "N02"
              && name_claim(big, "N0", "N0", 6, 6, false, 8, &second) == name_renamed && second == "N03"
              && name_claim(big, "N0", "N0", 5, 5, false, 8, &first) == name_same_point && first == "N02",
          "names told apart among many: " + first + " " + second);

    // Ten-and-more collisions take two digits, still within the length.
    name_table many;
    std::string given;
    // The first claim keeps the name, the second gets 2 in place of the last letter, and the tenth
    // gets 10 in place of the last two. The string keeps the twelfth's result.
    for (long i = 0; i < 12; ++i)
        name_claim(many, "ABCDEFGH", "ABCDEFGH", i, 0, false, 8, &given);
    check(given == "ABCDEF12", "the twelfth ABCDEFGH is " + given);

    // With names of one character, the digits run out.
    name_table tiny;
    name_claim_result last = name_new;
    int renamed = 0;
    // The first point gets "A" and the next eight the digits 2 to 9. The tenth would need "10",
    // which does not fit in one character, so the loop ends there before its limit of 12.
    for (long i = 0; i < 12 && last != name_exhausted; ++i) {
        last = name_claim(tiny, "A", "A", i, 0, false, 1, &given);
        renamed += last == name_renamed;
    }
    check(last == name_exhausted && renamed == 8, "one-character names: " + std::to_string(renamed) + " renamed");
}

// ---------------------------------------------------------------------------

void test_waypoint_sentence()
{
    // The checksum is the same 5A as for the shorter 5412.384 and 00251.907 in the tables above,
    // because the two zeros added here cancel each other in the XOR.
    std::string s = waypoint_sentence("GP", 54 * deg + 123840, -(2 * deg + 519070), "HRWCARPK");
    check(s == "$GPWPL,5412.3840,N,00251.9070,W,HRWCARPK*5A", "waypoint sentence " + s);
    // An empty name keeps its comma, so the sentence still has all its fields and can be read
    // back.
    s = waypoint_sentence("II", -1, 180 * deg, "");
    check(s == "$IIWPL,0000.0001,S,18000.0000,E,*49", "waypoint sentence " + s);
}

// Route sentences: each within 82 characters with CR LF, checksummed, the
// count and numbers right, the names all there in order, and each sentence
// as full as it can be (the next name would not have fitted).
void check_route(const char* talker, const std::string& route, const std::vector<std::string>& names)
{
    std::vector<std::string> lines = route_sentences(talker, route, names);
    std::string what = "route " + route + " of " + std::to_string(names.size()) + " names";
    std::vector<std::string> all;
    // The index of the first name not yet met in a sentence, which is the one that begins the next
    // sentence.
    std::size_t next = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        int computed;
        // The lines come without their line end, but the limit includes it: hence 2 more for CR
        // LF.
        check(line.size() + 2 <= static_cast<std::size_t>(sentence_max_length),
              what + ": sentence " + std::to_string(k + 1) + " is " + std::to_string(line.size() + 2) + " long");
        check(sentence_classify(line.data(), line.size(), &computed) == sentence_good, what + ": checksum");
        // More than a sentence can hold: with at most 82 characters it can't have a hundred
        // fields.
        std::vector<sentence_field> f(100);
        int n = sentence_split(line.data(), line.size(), f.data(), 100);
        route_part part;
        const char* why = "";
        // A sentence split into too few fields is not passed on for reading. The fields themselves
        // point into the line, which stays in place for the whole turn.
        check(n >= 5 && read_route_part(f.data(), n, &part, &why) == 0, what + ": readable: " + why);
        // Every sentence repeats the count, the mode and the route's name, and its own number
        // starts from 1, not 0.
        check(part.total == static_cast<long>(lines.size()) && part.number == static_cast<long>(k + 1)
                  && part.mode == 'c' && part.route == route,
              what + ": count and number of sentence " + std::to_string(k + 1) + ": " + line);
        check(std::string(f[0].text, 5) == std::string(talker) + "RTE", what + ": address");
        all.insert(all.end(), part.names.begin(), part.names.end());
        next += part.names.size();
        // The last sentence may be short. Any other must be too full for one more name: 1 is for
        // the comma before it and 2 for CR LF.
        if (k + 1 < lines.size())
            check(line.size() + 1 + names[next].size() + 2 > static_cast<std::size_t>(sentence_max_length),
                  what + ": sentence " + std::to_string(k + 1) + " had room for " + names[next]);
    }
    check(all == names, what + ": the names in order");
}

void test_routes()
{
    std::vector<std::string> coast = {"MRWHBR", "MRWBUOY", "GULLRCK", "SELBYPT"};
    std::vector<std::string> lines = route_sentences("GP", "MARROW", coast);
    check(lines.size() == 1 && lines[0] == "$GPRTE,1,1,c,MARROW,MRWHBR,MRWBUOY,GULLRCK,SELBYPT*77",
          "the coast route as examples/coast-route.txt has it");

    std::vector<std::string> none;
    lines = route_sentences("GP", "EMPTY", none);
    // A route without names is still one sentence. The 19 characters end in the "*" right after
    // the name, which shows that no comma is left over; the checksum is not compared here.
    check(lines.size() == 1 && lines[0].compare(0, 19, "$GPRTE,1,1,c,EMPTY*") == 0, "a route without names");

    // Names of 8 characters take 9 with their comma. The start as far as the route's name takes
    // 21, the checksum and line end 5, so 6 names make 80 and a seventh needs a second sentence.
    // From 60 names on, the count has two or more digits, which take room from the names in every
    // sentence.
    for (std::size_t count : {1, 6, 7, 8, 9, 60, 61, 62, 600, 5000}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < count; ++i)
            names.push_back("P" + std::to_string(1000000 + i));
        check_route("GP", "FELLWALK", names);
    }
    // The longest names there are, and names of every length.
    std::vector<std::string> longest(50, std::string(name_length_max, 'N'));
    // The route's own name is at its limit too and is repeated in each sentence, so this leaves
    // the least room there can be.
    check_route("GP", std::string(name_length_max, 'R'), longest);
    std::vector<std::string> mixed;
    // Lengths run from 1 up to the limit and start again, so sentences end with differing room to
    // spare. The letter changes with each name, so one out of place is noticed.
    for (int i = 0; i < 300; ++i)
        mixed.push_back(std::string(static_cast<std::size_t>(1 + i % name_length_max), static_cast<char>('A' + i % 26)));
    check_route("II", "MIXED", mixed);
}

void test_reading_sentences()
{
    struct row {
        const char* line;
        int result;
        const char* why_or_name; // the message on failure, the name on success
    };
    // The lines end in *00 whatever they hold. Splitting stops at the "*" and the readers see only
    // the fields, so the checksum is not judged here, and a row can be changed without working out
    // a new one.
    const row waypoints[] = {
        {"$GPWPL,5412.384,N,00251.907,W,HRWCARPK*5A", 0, "HRWCARPK"},
        {"$GPWPL,5412.384,N,00251.907,W,*00", 0, ""},
        {"$GPWPL,5412.384,N,00251.907,W*00", -1, "a waypoint sentence has 5 fields"},
        {"$GPWPL,5412.384,N,00251.907,W,A,B*00", -1, "a waypoint sentence has 5 fields"},
        {"$GPWPL,5472.384,N,00251.907,W,A*00", -1, "the latitude's minutes are 60 or more"},
        {"$GPWPL,9100.000,N,00251.907,W,A*00", -1, "the latitude is beyond 90 degrees"},
        {"$GPWPL,5412.384,N,18100.000,W,A*00", -1, "the longitude is beyond 180 degrees"},
        {"$GPWPL,5412.384,X,00251.907,W,A*00", -1, "the latitude's hemisphere is not N or S"},
        {"$GPWPL,5412.384,N,00251.907,N,A*00", -1, "the longitude's hemisphere is not E or W"},
        {"$GPWPL,,,00251.907,W,A*00", -1, "the latitude is not ddmm.mmmm"},
        {"$GPWPL,5412.384,N,2.5,W,A*00", -1, "the longitude is not dddmm.mmmm"},
    };
    for (const row& r : waypoints) {
        sentence_field f[10];
        int n = sentence_split(r.line, std::strlen(r.line), f, 10);
        waypoint wp;
        const char* why = "";
        int result = read_waypoint(f, n, &wp, &why);
        // The name is compared only after a success and the message only after a failure. Messages
        // are compared word for word, so one that is reworded has to be changed here as well.
        check(result == r.result && (result == 0 ? wp.name == r.why_or_name : std::strcmp(why, r.why_or_name) == 0),
              std::string("read waypoint ") + r.line + ": " + (result == 0 ? wp.name.c_str() : why));
    }
    // The fields after the address are counted, so "1,1,c" is three and the route's name is
    // missing. A count of 9999999 is all digits but too large, and gets the same message as a
    // letter. Both modes, c and w, are accepted.
    const row routes[] = {
        {"$GPRTE,2,1,c,R,A,B*00", 0, "R"},
        {"$GPRTE,1,1,w,R*00", 0, "R"},
        {"$GPRTE,2,3,c,R,A*00", -1, "the route's sentence number is not between 1 and the count"},
        {"$GPRTE,0,0,c,R,A*00", -1, "the route's sentence number is not between 1 and the count"},
        {"$GPRTE,x,1,c,R,A*00", -1, "the route's sentence count or number is not a number"},
        {"$GPRTE,9999999,1,c,R,A*00", -1, "the route's sentence count or number is not a number"},
        {"$GPRTE,1,1,C,R,A*00", -1, "the route's mode is not c or w"},
        {"$GPRTE,1,1,c*00", -1, "a route sentence has at least 4 fields"},
    };
    for (const row& r : routes) {
        sentence_field f[10];
        int n = sentence_split(r.line, std::strlen(r.line), f, 10);
        route_part part;
        const char* why = "";
        int result = read_route_part(f, n, &part, &why);
        check(result == r.result && (result == 0 ? part.route == r.why_or_name : std::strcmp(why, r.why_or_name) == 0),
              std::string("read route ") + r.line + ": " + (result == 0 ? part.route.c_str() : why));
    }
    sentence_field address{"GPWPL", 5};
    // The first two letters name the talker and are left out, so the type is the same whoever sent
    // the sentence.
    check(sentence_type(address) == "WPL", "type of GPWPL");
    sentence_field proprietary{"PGRMW", 5};
    check(sentence_type(proprietary).empty(), "a proprietary sentence has no standard type");
}

// ---------------------------------------------------------------------------

void test_fixes()
{
    struct row {
        const char* line;
        const char* why; // "" when it reads
        // Hundredths of a second since midnight, or -1 for none: 12:35:19.5 is 45319.5 seconds,
        // hence 4531950.
        long time;
        // Days since 1 January 1970, or -1 where the sentence has none; of the three kinds here
        // only RMC carries a date.
        long date;
        bool valid;
        bool has_position;
        // Kept as the text of the sentence and compared as text, so it isn't changed by going
        // through a number.
        const char* elevation; // "" when none
    };
    const long day_2026_12_25 = 20812;
    // Empty fields mean that something is not known and are no error: such a fix reads well but
    // has no position. In the first GLL row the fraction .25 ends the time as 25 hundredths. A GLL
    // that stops after the position counts as valid and has no time. 290227 is refused because
    // 2027 is not a leap year.
    const row rows[] = {
        {"$GPGGA,123519.5,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*00", "", 4531950, -1, true, true, "545.4"},
        {"$GPGGA,123519,,,,,0,00,,,M,,M,,*00", "", 4531900, -1, false, false, ""},
        {"$GPRMC,080000,A,5412.3840,N,00251.9070,W,0.5,54.7,251226,,,A*00", "", 2880000, day_2026_12_25, true, true, ""},
        {"$GPRMC,080000,V,,,,,,,251226,,,N*00", "", 2880000, day_2026_12_25, false, false, ""},
        {"$GPGLL,5412.3840,N,00251.9070,W,080000.25,A,A*00", "", 2880025, -1, true, true, ""},
        {"$GPGLL,5412.3840,N,00251.9070,W*00", "", -1, -1, true, true, ""},
        {"$GPGGA,126019,4807.038,N,01131.000,E,1,08,0.9,545.4,M*00", "the time is not hhmmss", 0, 0, false, false, ""},
        {"$GPGGA,123519,4807.038,N,01131.000,E,x,08,0.9,545.4,M*00", "the fix quality is not a digit", 0, 0, false, false, ""},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,5a,M*00", "the altitude is not a number", 0, 0, false, false, ""},
        {"$GPGGA,123519,4867.038,N,01131.000,E,1,08,0.9,5,M*00", "the latitude's minutes are 60 or more", 0, 0, false, false, ""},
        {"$GPRMC,080000,A,5412.3840,N,00251.9070,W,0.5,54.7,290227,,,A*00", "the date is not ddmmyy", 0, 0, false, false, ""},
        {"$GPRMC,080000,X,5412.3840,N,00251.9070,W,0.5,54.7,251226*00", "the status is not A or V", 0, 0, false, false, ""},
        {"$GPRMC,080000,A,5412.3840,N*00", "an RMC sentence has at least 9 fields", 0, 0, false, false, ""},
    };
    for (const row& r : rows) {
        sentence_field f[20];
        int n = sentence_split(r.line, std::strlen(r.line), f, 20);
        fix_part fix;
        const char* why = "";
        // The three letters after the talker, copied out because read_fix takes a C string and a
        // field has no NUL at its end.
        std::string type(f[0].text + 2, 3);
        int result = read_fix(type.c_str(), f, n, &fix, &why);
        // For a refusal only the result and the message count; the zeros in those rows say nothing
        // about what the fix holds.
        bool ok = *r.why ? result == -1 && std::strcmp(why, r.why) == 0
                         : result == 0 && fix.time == r.time && fix.date == r.date && fix.valid == r.valid
                && fix.has_position == r.has_position && (*r.elevation ? fix.has_elevation && std::strcmp(fix.elevation, r.elevation) == 0
                                                                      : !fix.has_elevation);
        check(ok, std::string("fix ") + r.line + ": " + why + " time " + std::to_string(fix.time) + " date "
                      + std::to_string(fix.date));
    }
    char text[32];
    // Widened before multiplying: 20812 days of 8640000 hundredths are about 1.8e11, too much
    // where long has 32 bits. The 2880025 added is 8 hours and 25 hundredths.
    track_time_text(static_cast<long long>(day_2026_12_25) * centiseconds_per_day + 2880025, text);
    check(std::strcmp(text, "2026-12-25T08:00:00.25Z") == 0, std::string("time text ") + text);
    // Whole seconds are written without a fraction, so there is no ".00" before the Z.
    track_time_text(0, text);
    check(std::strcmp(text, "1970-01-01T00:00:00Z") == 0, std::string("time text ") + text);
}

// ---------------------------------------------------------------------------

struct seen {
    // One text for each waypoint or route, in the order the reader reports them, so that a whole
    // document can be compared as a list.
    std::vector<std::string> events;
};

// The context is the pointer set in the sink by read_gpx. All that is needed is copied into the
// text here, so nothing refers to the point after the call returns.
void seen_waypoint(void* context, const doc_point& p)
{
    static_cast<seen*>(context)->events.push_back("wpt " + p.latitude + " " + p.longitude + " [" + p.name + "] @"
                                                  + std::to_string(p.line));
}

void seen_route(void* context, const doc_route& r)
{
    // The name and number are shown even when empty, as "[]" and a bare "#", so a value that is
    // lacking can be seen in a comparison.
    std::string e = "rte [" + r.name + "] #" + r.number;
    for (const doc_point& p : r.points)
        e += " (" + p.latitude + " " + p.longitude + " [" + p.name + "])";
    static_cast<seen*>(context)->events.push_back(e);
}

// The events of a document fed in pieces of `piece` bytes; "error: ..."
// last when the reader stopped.
std::vector<std::string> read_gpx(const std::string& doc, std::size_t piece)
{
    seen s;
    // The sink holds a pointer to the list of events and the reader is given a pointer to the
    // sink. Both are locals that last until the reader is closed.
    doc_sink sink{&s, seen_waypoint, seen_route};
    doc_reader* r = doc_open(&sink);
    std::size_t at = 0;
    int result = 0;
    // The body runs at least once, so that an empty document is fed too, as one empty and last
    // piece. Otherwise the reader would never report that it found no element.
    do {
        std::size_t n = doc.size() - at < piece ? doc.size() - at : piece;
        // The last argument is true only for the piece that reaches the end of the document, since
        // only then can an element still open be called an error.
        result = doc_feed(r, doc.data() + at, n, at + n == doc.size());
        at += n;
    } while (result == 0 && at < doc.size());
    if (result != 0) {
        long line, column;
        // The message and its position are taken while the reader is still open, and copied into
        // the event before it is closed.
        const char* why = doc_error(r, &line, &column);
        s.events.push_back(std::string("error: ") + why + " at " + std::to_string(line) + ":" + std::to_string(column));
    }
    doc_close(r);
    return s.events;
}

void test_gpx_reader()
{
    // Names stand in many places where they must not count: in the metadata, inside extensions and
    // in elements of another namespace. The GPX namespace has a prefix here, so elements must be
    // told by their namespace and not by how their tags are written.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- made by hand -->\n"
        "<g:gpx xmlns:g=\"http://www.topografix.com/GPX/1/1\" xmlns:x=\"urn:other\" version=\"1.1\">\n"
        "<g:metadata><g:name>not a point</g:name></g:metadata>\n"
        "<g:wpt lat='54.2064' lon=\"-2.8651167\"><g:name>Fish &amp; Chips &#x263A; &#233;</g:name>\n"
        "  <g:extensions><x:name>other program</x:name><g:name>nested</g:name></g:extensions></g:wpt>\n"
        "<g:wpt lat=\"1\" lon=\"2\"><g:name><![CDATA[<Top> & \"tail\"]]></g:name><?pi here?></g:wpt>\n"
        "<x:wpt lat=\"9\" lon=\"9\"><g:name>foreign</g:name></x:wpt>\n"
        "<g:trk><g:trkseg><g:trkpt lat=\"1\" lon=\"1\"/></g:trkseg></g:trk>\n"
        "<g:rte><g:name>R1</g:name><g:number>7</g:number>\n"
        "  <g:rtept lat=\"3\" lon=\"4\"><g:name>A</g:name></g:rtept><g:rtept lat=\"5\" lon=\"6\"/></g:rte>\n"
        "</g:gpx>\n";
    // The number after "@" is the line on which the waypoint's tag begins. The track gives no
    // event, and a route point without a name shows "[]".
    const std::vector<std::string> expected = {
        "wpt 54.2064 -2.8651167 [Fish & Chips \xe2\x98\xba \xc3\xa9] @5",
        "wpt 1 2 [<Top> & \"tail\"] @7",
        "rte [R1] #7 (3 4 [A]) (5 6 [])",
    };
    // Pieces of one byte cut every tag, entity and CDATA mark in each possible place; pieces of 7
    // cut them in other ways. The events must not depend on it.
    for (std::size_t piece : {doc.size(), static_cast<std::size_t>(1), static_cast<std::size_t>(7)}) {
        std::vector<std::string> got = read_gpx(doc, piece);
        bool same = got == expected;
        check(same, "GPX read in pieces of " + std::to_string(piece));
        // The check only says that something differs, so the events read are printed to show
        // where.
        if (!same)
            for (const std::string& e : got)
                std::printf("  got %s\n", quoted(e).c_str());
    }

    struct row {
        std::string doc;
        std::string last; // the last event, or the error
    };
    // Positions count lines and columns from 1. A waypoint already reported stays reported when an
    // error follows, which is why the rows give only the last event. KML writes the longitude
    // first, so 2.5,1.25,10 becomes latitude 1.25 and longitude 2.5, and the height is dropped.
    const row rows[] = {
        {"<gpx><wpt lat=\"1\" lon=\"2\"></gpx>", "error: mismatched tag at 1:29"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"/>", "error: no element found at 1:28"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"/><wpt lat=\"3\"", "error: unclosed token at 1:28"},
        {"<osm><node lat=\"1\" lon=\"2\"/></osm>", "error: the document is <osm>, not <gpx> or <kml>: not a GPX or KML file at 1:1"},
        {"<gpx xmlns=\"urn:x\"/>", "error: the document's <gpx> is in the namespace urn:x, not GPX 1.1's or 1.0's: not a GPX file at 1:1"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"><name>&nbsp;</name></wpt></gpx>", "error: undefined entity at 1:33"},
        {"<!DOCTYPE gpx [<!ENTITY a \"aaaa\">]><gpx><wpt lat=\"1\" lon=\"2\"><name>&a;</name></wpt></gpx>",
         "error: the document declares entities of its own (<!ENTITY>); not accepted at 1:27"},
        {"<!DOCTYPE gpx SYSTEM \"file:///etc/passwd\"><gpx><wpt lat=\"1\" lon=\"2\"><name>&x;</name></wpt></gpx>",
         "error: the entity &x; is not defined at 1:75"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"><name>&#0;</name></wpt></gpx>", "error: reference to invalid character number at 1:33"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"><name>&#x41;&#66;&lt;&gt;&quot;&apos;</name></wpt></gpx>",
         "wpt 1 2 [AB<>\"'] @1"},
        {"<gpx version=\"1.0\" xmlns=\"http://www.topografix.com/GPX/1/0\"><wpt lon=\"2\"/></gpx>", "wpt  2 [] @1"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><gpx><wpt lat=\"1\" lon=\"2\"><name>\xe9</name></wpt></gpx>",
         "wpt 1 2 [\xc3\xa9] @1"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"><name>\xe9</name></wpt></gpx>", "error: not well-formed (invalid token) at 1:33"},
        {"", "error: no element found at 1:1"},
        // KML: Placemarks in Documents and Folders, a Point a waypoint, a
        // LineString a route; other shapes passed over.
        {"<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><Folder><Placemark><name>A</name>"
         "<Point><coordinates>2.5,1.25,10</coordinates></Point></Placemark></Folder></Document></kml>",
         "wpt 1.25 2.5 [A] @1"},
        {"<kml><Placemark><name>R</name><LineString><coordinates>1,2 3,4,5\n 6,7</coordinates></LineString>"
         "</Placemark></kml>",
         "rte [R] # (2 1 []) (4 3 []) (7 6 [])"},
        {"<kml><Placemark><name>P</name><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 1,1</coordinates>"
         "</LinearRing></outerBoundaryIs></Polygon></Placemark></kml>",
         "(nothing)"},
        {"<kml><Placemark><Point><coordinates>2</coordinates></Point></Placemark></kml>", "wpt  2 [] @1"},
        {"<kml xmlns=\"urn:x\"/>",
         "error: the document's <kml> is in the namespace urn:x, not KML 2.2's: not a KML file at 1:1"},
        {"<gpx>" + [] {
             std::string deep;
             // The gpx element is the first level, so the hundredth element inside it is the one
             // too many. It begins after 5 characters and 99 tags of 3, at column 303. The 20
             // beyond it are never reached.
             for (int i = 0; i < 120; ++i)
                 deep += "<a>";
             return deep;
         }(),
         "error: elements nested more than 100 deep: not a GPX or KML file at 1:303"},
    };
    for (const row& r : rows) {
        // The list from the document in one piece is also what the run in pieces of 3 bytes must
        // give, down to the line and column of an error.
        std::vector<std::string> got = read_gpx(r.doc, r.doc.size() ? r.doc.size() : 1);
        // A document can be read without giving an event or an error, and back() must not be
        // called on an empty list.
        std::string last = got.empty() ? "(nothing)" : got.back();
        // The same in pieces of 3 bytes.
        check(read_gpx(r.doc, 3) == got, "GPX " + quoted(r.doc.substr(0, 50)) + " in pieces of 3");
        check(last == r.last, "GPX " + quoted(r.doc.substr(0, 50)) + ": " + quoted(last));
    }

    // A name longer than doc_text_limit is kept to the limit.
    std::string big = "<gpx><wpt lat=\"1\" lon=\"2\"><name>" + std::string(100000, 'n') + "</name></wpt></gpx>";
    std::vector<std::string> got = read_gpx(big, 4000);
    // The event must be as long as one with an empty name plus exactly the limit. There is just
    // one event, so the long name was shortened and did not end the reading.
    check(got.size() == 1 && got[0].size() == std::string("wpt 1 2 [] @1").size() + doc_text_limit,
          "a long name is kept to the limit");
    // A tag that runs on past the markup limit is refused, not buffered.
    std::string endless = "<gpx><wpt lat=\"" + std::string(static_cast<std::size_t>(xml_markup_limit) + 200000, '1');
    got = read_gpx(endless, 65536);
    // Only the first 40 characters are compared, as far as "for", so the amount the message goes
    // on to give can change with the limit.
    check(!got.empty() && got.back().compare(0, 40, "error: a tag or other markup runs on for") == 0,
          "an endless attribute: " + (got.empty() ? std::string() : got.back()));

    // All five characters that XML reserves are in the text. The "&" of an entity just written
    // must not be escaped a second time, or "&lt;" would come out as "&amp;lt;".
    check(gpx_escape("<a & 'b' \"c\">") == "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;", "escaping");
}

} // namespace

// The tests keep their tables and buffers to themselves, so none relies on one before it. They all
// run even after a failure, and the exit status covers them all.
int main()
{
    test_checksums();
    test_fields();
    test_degrees_in();
    test_degrees_out();
    test_fields_out_and_in();
    test_fields_in();
    test_round_trips();
    test_names();
    test_claims();
    test_waypoint_sentence();
    test_routes();
    test_reading_sentences();
    test_fixes();
    test_gpx_reader();
    return checks_done("all sentence, position, name, route, fix and GPX and KML reader checks passed");
}
