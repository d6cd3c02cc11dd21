# SPDX-License-Identifier: MIT
"""The plot of the flood ladder: CPU against received rate, one line a
program (python3-matplotlib; Debian's belongs to /usr/bin/python3, which
draws it when the bench runs under another Python).

  python3 bench/plot.py results.json flood.png
"""

import os
import statistics
import subprocess
import sys

from figures import stats
from streams import LINE_RATE

def plot(results, path, json_path):
    """CPU against received rate in the flood ladder, one line a program."""
    try:
        import matplotlib
    except ImportError:
        # Debian's matplotlib belongs to Debian's python3.
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            return subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), json_path, path]).returncode == 0
        print("run.py: no matplotlib (apt-get install python3-matplotlib); no plot", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 6.2), dpi=110)
    styles = {"wprecv-tty": ("wprecv, screen a terminal", "tab:red", "o-"),
              "wprecv-file": ("wprecv, output to a file", "tab:red", "o:"),
              "cat-tty": ("cat, screen a terminal", "tab:blue", "s-"),
              "picocom-tty": ("picocom --logfile, screen a terminal", "tab:green", "^-"),
              "tio-tty": ("tio --log, screen a terminal", "tab:purple", "v-")}
    ladder = list(results["flood"])
    if "paced" in results:  # the line's own pace, as the first step
        ladder.insert(0, {"runs": results["paced"]})
    for key, (label, color, style) in styles.items():
        whole, lossy = ([], [], [], []), ([], [])
        for step in ladder:
            runs = [r[key] for r in step["runs"] if key in r]
            if not runs:
                continue
            cpu = stats([r["cpu_pct"] for r in runs])
            rate = statistics.median([r.get("rate", LINE_RATE) for r in runs])
            if any(r.get("screen_lost") or r.get("file_lost") for r in runs):
                lossy[0].append(rate / 1e6)
                lossy[1].append(cpu["median"])
                continue
            whole[0].append(rate / 1e6)
            whole[1].append(cpu["median"])
            whole[2].append(cpu["median"] - cpu["min"])
            whole[3].append(cpu["max"] - cpu["median"])
        if whole[0]:
            ax.errorbar(whole[0], whole[1], yerr=[whole[2], whole[3]], fmt=style, color=color, label=label,
                        capsize=3, markersize=5, linewidth=1.5)
        if lossy[0]:
            ax.plot(lossy[0], lossy[1], "+" if "file" in key else "x", color=color, markersize=9, mew=2,
                    label=label.split(",")[0] + (" (file)" if "file" in key else "") + ": bytes lost")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("received rate, MB/s (bytes shown whole / time to show them); x, +: bytes lost")
    ax.set_ylabel("CPU, % of one core")
    ax.set_title("Capturing a flood: CPU against received rate (median, min–max of %d runs)"
                 % max(len(s["runs"]) for s in ladder), fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8.5, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=2, frameon=False)
    fig.tight_layout()
    fig.savefig(path)
    return True


if __name__ == "__main__":
    import json
    with open(sys.argv[1]) as f:
        sys.exit(0 if plot(json.load(f), sys.argv[2], sys.argv[1]) else 1)
