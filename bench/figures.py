# SPDX-License-Identifier: MIT
"""Figures over runs: the median with the least and the most seen, a ratio
taken inside each run against the peer that ran beside it, and the
Markdown tables they are shown in.  Never the best of several runs."""

import statistics


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt(st, form="%.2f", unit=""):
    if st is None:
        return "n/a"
    if st["n"] == 1 or st["min"] == st["max"]:
        return (form % st["median"]) + unit
    return "%s%s (%s–%s)" % (form % st["median"], unit, form % st["min"], form % st["max"])


def ratio(a, b, floor=1e-9):
    return a / b if b is not None and a is not None and b > floor else None


def collect(runs, key, field):
    """The stats of `field` of program `key` over `runs`."""
    return stats([r.get(key, {}).get(field) for r in runs])


def ratios(runs, key, peer, field):
    """`field` of `key` over that of `peer`, run by run, then their stats."""
    return stats([ratio(r.get(key, {}).get(field), r.get(peer, {}).get(field)) for r in runs])


def table(head, rows):
    """A Markdown table, as lines."""
    out = ["| " + " | ".join(head) + " |", "|" + "|".join(" --- " for _ in head) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out + [""]
