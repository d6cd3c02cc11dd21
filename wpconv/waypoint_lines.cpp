// SPDX-License-Identifier: MIT
// waypoint_lines.cpp - what wpconv's input and output are alike on every
// host: reading an input that is open, a line written, and the lines of a
// waypoint file.
#include "wpconv.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned char ctrl_z = 0x1A;

} // namespace

void close_input(input* in)
{
    if (!in->is_stdin)
        std::fclose(in->file);
}

long read_input_untold(input* in, char* buffer, std::size_t size, int* error)
{
    std::size_t n = std::fread(buffer, 1, size, in->file);
    if (n == 0 && std::ferror(in->file)) {
        *error = errno;
        return -1;
    }
    return static_cast<long>(n);
}

void tell_unreadable(const input* in, int error)
{
    say("%s: cannot be read (%s)\n", in->name.c_str(), std::strerror(error));
}

long read_input(input* in, char* buffer, std::size_t size)
{
    int error = 0;
    long n = read_input_untold(in, buffer, size, &error);
    if (n < 0)
        tell_unreadable(in, error);
    return n;
}

// Standard output, a FIFO or a terminal: what the command writes is held
// in a scratch file and copied to `destination` at the end.
int open_spool(output* out, int destination)
{
    out->way = output_spool;
    out->destination = destination;
    out->file = scratch_file(out->name.c_str());
    if (!out->file)
        return -1;
    output_buffered(out);
    return 0;
}

// What a command writes goes out write_buffer bytes at a time: a large
// output is a few hundred writes, not one for every few lines.  (The C
// library takes the size only with a buffer of the program's own.)
void output_buffered(output* out)
{
    out->buffer.resize(write_buffer);
    std::setvbuf(out->file, out->buffer.data(), _IOFBF, out->buffer.size());
}

void write_line(output* out, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), out->file);
    std::fputs("\r\n", out->file);
}

// ---------------------------------------------------------------------------
// The lines of a waypoint file
// ---------------------------------------------------------------------------

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The start of the input as ASCII: a UTF-8 byte order mark dropped, UTF-16
// (by its mark) taken one byte in two.
std::string ascii_view(const char* data, std::size_t length)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
    constexpr std::size_t most = 4096;
    if (length >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
        return std::string(data + 3, length - 3 < most ? length - 3 : most);
    if (length >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
        std::string out;
        std::size_t low = u[0] == 0xFF ? 2 : 3;
        for (std::size_t i = low; i < length && out.size() < most; i += 2)
            out += data[i];
        return out;
    }
    return std::string(data, length < most ? length : most);
}

} // namespace

const char* markup_kind(const char* data, std::size_t length)
{
    std::string text = ascii_view(data, length);
    std::size_t i = 0;
    while (i < text.size() && blank(text[i]))
        ++i;
    if (i + 1 >= text.size() || text[i] != '<' || !(text[i + 1] == '?' || text[i + 1] == '!' || name_start(text[i + 1])))
        return "";
    // Past the declaration, comments and the document type to the root.
    while (i < text.size()) {
        if (blank(text[i])) {
            ++i;
        } else if (text.compare(i, 2, "<?") == 0) {
            std::size_t end = text.find("?>", i);
            if (end == std::string::npos)
                break;
            i = end + 2;
        } else if (text.compare(i, 4, "<!--") == 0) {
            std::size_t end = text.find("-->", i);
            if (end == std::string::npos)
                break;
            i = end + 3;
        } else if (text.compare(i, 2, "<!") == 0) {
            // <!DOCTYPE ...>, with its internal subset [...] if any.
            std::size_t subset = text.find('[', i);
            std::size_t end = text.find('>', i);
            if (subset != std::string::npos && subset < end) {
                end = text.find("]", subset);
                end = end == std::string::npos ? end : text.find('>', end);
            }
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else if (text[i] == '<' && i + 1 < text.size() && name_start(text[i + 1])) {
            std::size_t end = i + 1;
            while (end < text.size() && !blank(text[end]) && text[end] != '>' && text[end] != '/')
                ++end;
            std::string root = text.substr(i + 1, end - i - 1);
            std::string::size_type colon = root.find(':');
            if (colon != std::string::npos)
                root = root.substr(colon + 1);
            if (root == "gpx")
                return "GPX";
            if (root == "kml")
                return "KML";
            return "XML";
        } else {
            return "";
        }
    }
    return "XML";
}

int read_lines(input* in, long* ctrl_z_line, void (*take)(void* context, const line_event& e), void* context)
{
    std::vector<char> buffer(read_piece);
    std::string line;
    bool cut = false;
    bool first = true;
    long number = 1;
    *ctrl_z_line = 0;
    for (;;) {
        long n = read_input(in, buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (first) {
            first = false;
            const char* kind = markup_kind(buffer.data(), static_cast<std::size_t>(n));
            if (*kind) {
                say("%s: this is %s, not a waypoint file: not read (wpconv to-lines reads GPX and KML)\n",
                    in->name.c_str(), kind);
                return -2;
            }
        }
        for (long i = 0; i < n; ++i) {
            char c = buffer[static_cast<std::size_t>(i)];
            if (static_cast<unsigned char>(c) == ctrl_z) {
                *ctrl_z_line = number;
                goto done;
            }
            if (c == '\r')
                continue;
            if (c == '\n') {
                take(context, line_event{number, &line, cut});
                line.clear();
                cut = false;
                ++number;
            } else if (line.size() < line_limit) {
                line += c;
            } else {
                cut = true;
            }
        }
    }
done:
    if (!line.empty() || cut)
        take(context, line_event{number, &line, cut});
    return 0;
}
