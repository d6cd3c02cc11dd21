// SPDX-License-Identifier: MIT
// xml_stop.cpp - why and where a parser stopped, the same for every parser
// behind xml_reader.h.
#include "xml_reader.h"

bool xml_note_stop(xml_parser* parser, const char* why)
{
    xml_stop* s = xml_stop_of(parser);
    if (s->stopped)
        return false;
    s->stopped = true;
    s->error = why;
    xml_where(parser, &s->line, &s->column);
    return true;
}

void xml_fail(xml_parser* parser, const char* why)
{
    xml_note_stop(parser, why);
}

const char* xml_error(const xml_parser* parser, long* line, long* column)
{
    const xml_stop* s = xml_stop_of(parser);
    *line = s->line;
    *column = s->column;
    return s->error.c_str();
}
