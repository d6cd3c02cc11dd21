#!/bin/sh
# Build everything and show one transfer without a GPS receiver: wpsend
# sends an example waypoint file to the virtual receiver, which stores what
# arrives.  Both sides are shown: wpsend's echo of each line that went out,
# and vreceiver's "received:" line for each line it stored.
#
# A GPX file (examples/fell-walk.gpx) is first made into waypoint lines by
# wpconv, and what the receiver stored is checked by wpconv at the end.
#
# usage: tools/demo.sh [waypoint_file]      (default examples/fell-walk.txt)
# Run as root or as a user who may use sudo (for the packages).
set -e
cd "$(dirname "$0")/.."
example=${1:-examples/fell-walk.txt}
[ -r "$example" ] || { echo "demo: cannot read $example" >&2; exit 1; }

sh tools/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DWP_SANITIZE=OFF
cmake --build build -j "$jobs"

stored=build/demo-received.txt
case "$example" in
*.gpx)
    echo
    echo "== wpconv to-lines $example"
    echo
    build/wpconv/wpconv to-lines -o build/demo-lines.txt "$example"
    tr -d '\r' < build/demo-lines.txt
    example=build/demo-lines.txt
    ;;
esac
echo
echo "== wpsend $example, to the virtual receiver on COM1"
echo
status=0
build/vreceiver/vreceiver --save "$stored" -- build/wpsend "$example" || status=$?
echo
if [ "$status" -ne 0 ]; then
    echo "demo: the transfer ended with status $status" >&2
    exit "$status"
fi

# Check what the receiver stored against the file: its "$" lines, read as
# DOS text (CR bytes dropped, Ctrl-Z ends it), each ending CR LF, then the
# closing CR LF that wpsend sends.
python3 - "$example" "$stored" <<'PY'
import sys
with open(sys.argv[1], "rb") as f:
    text = f.read().split(b"\x1a", 1)[0].replace(b"\r", b"")
lines = [l for l in text.split(b"\n") if l.startswith(b"$")]
with open(sys.argv[2], "rb") as f:
    stored = f.read()
if stored != b"".join(l + b"\r\n" for l in lines) + b"\r\n":
    print("demo: the receiver did not store the file's waypoint lines as sent", file=sys.stderr)
    sys.exit(2)
print("The receiver stored exactly the %d waypoint lines of %s, each ending CR LF," % (len(lines), sys.argv[1]))
print("then the closing CR LF: %d bytes, saved in %s." % (len(stored), sys.argv[2]))
PY
echo
echo "== wpconv check $stored"
echo
build/wpconv/wpconv check "$stored"
echo
echo "The programs are in build/: wpsend, wprecv, vreceiver/vreceiver and wpconv/wpconv."
echo "To run every test: tools/test.sh"
