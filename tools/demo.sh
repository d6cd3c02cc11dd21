#!/bin/sh
# SPDX-License-Identifier: MIT
# Build the programs and show one transfer without a GPS receiver: wpsend
# sends a waypoint file to the virtual receiver, which stores what arrives.
# Both sides are shown: wpsend's echo of each line that went out, and
# vreceiver's "received:" line for each line it stored.
#
# A GPX file (examples/fell-walk.gpx) is first made into waypoint lines by
# wpconv, and what the receiver stored is checked by wpconv at the end.
#
# usage: tools/demo.sh [waypoint_file]      (default examples/fell-walk.txt)
# A file is taken relative to the folder you are in.  What the demo needs
# (a C++ compiler, cmake, make, python3, expat's headers) is installed with apt-get only when
# it is missing, which needs root or sudo; the programs are built in
# build-demo/, apart from your own build folders.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
example=${1:-$root/examples/fell-walk.txt}
[ -r "$example" ] && [ -f "$example" ] || { echo "demo: cannot read $example" >&2; exit 1; }

# Debian package for each command the demo needs that is not there.
missing=
command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1 ||
    missing="$missing g++"
for tool in cmake make python3; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
# wpconv reads GPX with expat.
[ -f /usr/include/expat.h ] || missing="$missing libexpat1-dev"
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        sudo=
    elif command -v sudo >/dev/null 2>&1; then
        sudo=sudo
    else
        echo "demo: not installed:$missing; as root, run apt-get install$missing, then the demo again." >&2
        exit 1
    fi
    echo "demo: installing$missing"
    if ! { $sudo apt-get update -qq &&
           $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; }; then
        echo "demo: could not install$missing; as root, run apt-get install$missing, then the demo again." >&2
        exit 1
    fi
fi

build=$root/build-demo
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWP_SANITIZE=OFF -DWP_BUILD_DOS=OFF -DWP_BUILD_WINDOWS=OFF \
    -DBUILD_TESTING=OFF >/dev/null
# wprecv too: the last lines below send you to it; wpconv reads a GPX file
# and checks what the receiver stored.
cmake --build "$build" -j "$jobs" --target wpsend wprecv vreceiver wpconv

stored=$build/demo-received.txt
case "$example" in
*.gpx)
    echo
    echo "== wpconv to-lines $example"
    echo
    "$build/wpconv/wpconv" to-lines -o "$build/demo-lines.txt" "$example"
    tr -d '\r' < "$build/demo-lines.txt"
    example=$build/demo-lines.txt
    ;;
esac
echo
echo "== wpsend $example, to the virtual receiver on COM1"
echo
status=0
"$build/vreceiver/vreceiver" --save "$stored" -- "$build/wpsend" "$example" || status=$?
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
# The next step, with paths as they are from the folder you are in.
shown() {
    case $1 in
    "$PWD"/*) echo "${1#"$PWD"/}" ;;
    *) echo "$1" ;;
    esac
}
echo
echo "== wpconv check $(shown "$stored")"
echo
"$build/wpconv/wpconv" check "$stored"
echo
echo "Next, wprecv: in one terminal run  $(shown "$build/vreceiver/vreceiver") --link /tmp/gps --upload $(shown "$root/examples/coast-route.txt")"
echo "and in another  WP_COM1=/tmp/gps $(shown "$build/wprecv") today.txt ; press u in the first, then Esc in the second when the upload is done."
