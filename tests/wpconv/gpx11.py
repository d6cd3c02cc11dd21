# SPDX-License-Identifier: MIT
"""The GPX 1.1 schema's rules for the elements wpconv writes, written from
its published types: gpxType, wptType, rteType, trkType and trksegType,
with latitudeType, longitudeType, xsd:decimal, xsd:dateTime and
xsd:nonNegativeInteger.  problems(root) lists every place a document
breaks them; an empty list is a valid document as far as these go."""

import calendar
import re

NS = "{http://www.topografix.com/GPX/1/1}"

DECIMAL = re.compile(r"^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)$")
DATE_TIME = re.compile(r"^(-?[0-9]{4,})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?"
                       r"(Z|[+-][0-9]{2}:[0-9]{2})?$")
NON_NEGATIVE = re.compile(r"^\+?[0-9]+$")

# Each type's children in the order of its xsd:sequence: (name, type,
# most), most None for unbounded.
WPT = [("ele", "decimal", 1), ("time", "dateTime", 1), ("magvar", "degrees", 1), ("geoidheight", "decimal", 1),
       ("name", "string", 1), ("cmt", "string", 1), ("desc", "string", 1), ("src", "string", 1),
       ("link", "link", None), ("sym", "string", 1), ("type", "string", 1), ("fix", "fix", 1),
       ("sat", "nonNegativeInteger", 1), ("hdop", "decimal", 1), ("vdop", "decimal", 1), ("pdop", "decimal", 1),
       ("ageofdgpsdata", "decimal", 1), ("dgpsid", "dgpsStation", 1), ("extensions", "extensions", 1)]
RTE = [("name", "string", 1), ("cmt", "string", 1), ("desc", "string", 1), ("src", "string", 1),
       ("link", "link", None), ("number", "nonNegativeInteger", 1), ("type", "string", 1),
       ("extensions", "extensions", 1), ("rtept", "wpt", None)]
TRK = RTE[:-1] + [("trkseg", "trkseg", None)]
TRKSEG = [("trkpt", "wpt", None), ("extensions", "extensions", 1)]
GPX = [("metadata", "metadata", 1), ("wpt", "wpt", None), ("rte", "rte", None), ("trk", "trk", None),
       ("extensions", "extensions", 1)]
COMPLEX = {"wpt": WPT, "rte": RTE, "trk": TRK, "trkseg": TRKSEG}


def valid_date_time(text):
    m = DATE_TIME.match(text)
    if not m:
        return False
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    if not 1 <= month <= 12 or hour > 23 or minute > 59 or second > 59:
        return False
    return 1 <= day <= calendar.monthrange(year if year > 0 else 2000, month)[1]


def simple_problems(kind, text, where):
    text = text or ""
    if kind == "decimal" and not DECIMAL.match(text):
        return ["%s: %r is not an xsd:decimal" % (where, text)]
    if kind == "dateTime" and not valid_date_time(text):
        return ["%s: %r is not an xsd:dateTime" % (where, text)]
    if kind == "nonNegativeInteger" and not NON_NEGATIVE.match(text):
        return ["%s: %r is not an xsd:nonNegativeInteger" % (where, text)]
    return []


def coordinate_problems(e, where):
    out = []
    for name, low, high, high_inclusive in (("lat", -90, 90, True), ("lon", -180, 180, False)):
        value = e.get(name)
        if value is None:
            out.append("%s: no %s" % (where, name))
        elif not DECIMAL.match(value):
            out.append("%s: %s=%r is not an xsd:decimal" % (where, name, value))
        else:
            v = float(value)
            if v < low or v > high or (v == high and not high_inclusive):
                out.append("%s: %s=%s is outside %s..%s%s" % (where, name, value, low, high,
                                                           "" if high_inclusive else " (exclusive)"))
    extra = set(e.keys()) - {"lat", "lon"}
    if extra:
        out.append("%s: attributes %s not in wptType" % (where, sorted(extra)))
    return out


def sequence_problems(e, sequence, where):
    """The children of `e` against an xsd:sequence of optional elements."""
    out = []
    if (e.text or "").strip():
        out.append("%s: text %r in an element of element-only content" % (where, e.text.strip()))
    names = [n for n, _, _ in sequence]
    at = 0
    count = 0
    for child in e:
        if (child.tail or "").strip():
            out.append("%s: text %r between elements" % (where, child.tail.strip()))
        if not child.tag.startswith(NS):
            out.append("%s: <%s> is not in the GPX 1.1 namespace" % (where, child.tag))
            continue
        local = child.tag[len(NS):]
        if local not in names:
            out.append("%s: <%s> is not allowed here" % (where, local))
            continue
        k = names.index(local)
        if k < at:
            out.append("%s: <%s> comes after <%s>, out of the schema's order" % (where, local, names[at]))
            continue
        count = count + 1 if k == at else 1
        at = k
        most = sequence[k][2]
        if most is not None and count > most:
            out.append("%s: more than %d <%s>" % (where, most, local))
        kind = sequence[k][1]
        here = "%s/%s" % (where, local)
        if kind == "wpt":
            out += coordinate_problems(child, here) + sequence_problems(child, WPT, here)
        elif kind in COMPLEX:
            out += sequence_problems(child, COMPLEX[kind], here)
        else:
            out += simple_problems(kind, child.text, here)
    return out


def problems(root):
    if root.tag != NS + "gpx":
        return ["the root is %s, not GPX 1.1's <gpx>" % root.tag]
    out = []
    if root.get("version") != "1.1":
        out.append("gpx: version=%r, not the fixed 1.1" % root.get("version"))
    if not root.get("creator"):
        out.append("gpx: no creator")
    extra = set(root.keys()) - {"version", "creator"}
    if extra:
        out.append("gpx: attributes %s not in gpxType" % sorted(extra))
    return out + sequence_problems(root, GPX, "gpx")
