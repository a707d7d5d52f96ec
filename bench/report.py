#!/usr/bin/env python3
"""Prints the Markdown table of bench/run.sh from its records, and the goals it checks.

A record is one tab-separated line: store, messages, file MB, format, operation, seconds
("failed" when the command failed), peak resident set in KB, note (the failure's last line).
Every operation's time is given as a ratio to the readpst and cp runs on the same file.
"""
import sys


def load(path):
    rows = []
    for line in open(path, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 8:
            continue
        store, messages, mb, fmt, op, seconds, kb, note = parts[:8]
        rows.append({"store": store, "messages": messages, "mb": mb, "format": fmt, "op": op,
                     "seconds": None if seconds == "failed" else float(seconds),
                     "kb": int(kb or 0), "note": note})
    return rows


def ratio(a, b):
    return "%.2f" % (a / b) if a is not None and b else "-"


def main():
    rows = load(sys.argv[1])
    refs = {}
    for r in rows:
        if r["op"] in ("readpst", "cp"):
            refs[(r["store"], r["format"], r["op"])] = r["seconds"]
    print("| store | messages | file MB | format | operation | wall s | peak RSS MB | time / readpst | time / cp |")
    print("|---|---:|---:|---|---|---:|---:|---:|---:|")
    for r in rows:
        key = (r["store"], r["format"])
        wall = "%.3f" % r["seconds"] if r["seconds"] is not None else "failed: " + r["note"]
        rss = "%.1f" % (r["kb"] / 1024) if r["seconds"] is not None else "-"
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["store"], r["messages"], r["mb"], r["format"], r["op"], wall, rss,
            ratio(r["seconds"], refs.get(key + ("readpst",))), ratio(r["seconds"], refs.get(key + ("cp",)))))

    def find(store, op):
        for r in rows:
            if r["store"] == store and r["op"] == op:
                return r
        return None

    print()
    print("Goals:")
    stores = list(dict.fromkeys(r["store"] for r in rows))
    for store in stores:
        full, again, readpst = find(store, "backup (full)"), find(store, "backup (no change)"), find(store, "readpst")
        if full and full["seconds"] is not None and readpst and readpst["seconds"]:
            met = full["seconds"] < readpst["seconds"]
            print("- %s: full backup faster than readpst: %s (%.3f s vs %.3f s)" % (
                store, "met" if met else "NOT met", full["seconds"], readpst["seconds"]))
        if full and again and full["seconds"] and again["seconds"] is not None:
            share = again["seconds"] / full["seconds"]
            print("- %s: no-change backup under 10%% of the full one: %s (%.1f%%)" % (
                store, "met" if share < 0.10 else "NOT met", 100 * share))
    numeric = sorted((int(s) for s in stores if s.isdigit()))
    if len(numeric) >= 2:
        small, large = str(numeric[0]), str(numeric[-1])
        for op in ("backup (full)", "backup (no change)", "migrate"):
            a, b = find(small, op), find(large, op)
            if a and b and a["seconds"] is not None and b["seconds"] is not None and a["kb"]:
                growth = b["kb"] / a["kb"]
                print("- %s: peak memory %s messages within 1.5x of %s: %s (%.1f MB vs %.1f MB, %.2fx)" % (
                    op, large, small, "met" if growth <= 1.5 else "NOT met", b["kb"] / 1024, a["kb"] / 1024, growth))


if __name__ == "__main__":
    main()
