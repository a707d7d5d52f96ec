#!/usr/bin/env python3
"""Writes the JSON document (docs/pst-json.md) of a generated mail store for the benchmarks,
to be made into a PST file with `quarvel pst make FILE --from JSON`.

    bench/make_store_json.py COUNT OUT.json|- [--seed N] [--body-min KIB] [--body-max KIB]
                             [--attach-every K] [--attach-min KIB] [--attach-max KIB]

COUNT messages are spread over a folder tree below the top of the personal folders: Inbox
(with Projects, Projects/Archive 2023 and Customers), Sent Items, Archive (with 2022 and 2023),
Newsletters and Notes. Each message has a plain-text body (1-4 KiB by default), one in three
also an HTML body, one to four recipients, sender, dates (distinct last-modification times)
and importance; one message in K (default 10) has an attachment (10-30 KiB by default; random
bytes, as compressed files are). The defaults keep a store of 100,000 messages under 1 GB, so
that it, its backup and the references fit a benchmark machine's disk (`pst make` reads the
document as a stream, one message at a time; from a pipe it first copies it to a temporary
file). The same arguments always give the same document, byte for byte.
The document is written message by message, so its size needs no memory.
"""
import argparse
import base64
import datetime
import json
import random
import sys

WORDS = (
    "the meeting schedule agreement contract pipeline gas power trading desk report quarterly "
    "review budget forecast capacity transport deal counterparty credit risk approval draft "
    "attached please find regards thanks update revised numbers deadline friday monday call "
    "conference notes summary action items follow question answer customer invoice payment "
    "shipment volume price index market west east north south storage tariff filing "
    "regulatory commission hearing testimony legal memo confidential project phase team"
).split()

# (path below the top folder, share of the messages)
FOLDERS = [
    ("Inbox", 30),
    ("Inbox/Projects", 10),
    ("Inbox/Projects/Archive 2023", 6),
    ("Inbox/Customers", 8),
    ("Sent Items", 16),
    ("Archive", 6),
    ("Archive/2022", 9),
    ("Archive/2023", 9),
    ("Newsletters", 4),
    ("Notes", 2),
]

PEOPLE = ["Alice Martin", "Bob Keller", "Carla Diaz", "Dmitri Ivanov", "Erin Walsh", "Farid Haddad",
          "Grace Liu", "Hans Becker", "Ines Costa", "Jon Berg", "Kara Singh", "Luis Moreno"]

TOP_NID = 0x8022
RECORD_KEY = "5175617276656c42656e636853746f72"  # 16 bytes


def prop(tag, ptype, value):
    return {"tag": "0x%08X" % tag, "type": ptype, "value": value}


def text_of(rng, size):
    out = []
    length = 0
    while length < size:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 16)))
        sentence = sentence[0].upper() + sentence[1:] + ". "
        if rng.random() < 0.15:
            sentence += "\r\n\r\n"
        out.append(sentence)
        length += len(sentence)
    return "".join(out)[:size]


def email_of(name):
    return name.lower().replace(" ", ".") + "@example.com"


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def message(rng, index, when, body_min, body_max):
    sender = rng.choice(PEOPLE)
    subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 9))).capitalize()
    body = text_of(rng, rng.randint(body_min * 1024, body_max * 1024))
    props = [
        prop(0x001A001F, "PT_UNICODE", "IPM.Note"),
        prop(0x00170003, "PT_LONG", rng.choice([1, 1, 1, 2, 0])),
        prop(0x0037001F, "PT_UNICODE", "%s #%d" % (subject, index)),
        prop(0x00390040, "PT_SYSTIME", iso(when)),
        prop(0x0C1A001F, "PT_UNICODE", sender),
        prop(0x0C1F001F, "PT_UNICODE", email_of(sender)),
        prop(0x0E060040, "PT_SYSTIME", iso(when + datetime.timedelta(seconds=rng.randint(1, 600)))),
        prop(0x0E070003, "PT_LONG", 1),
        prop(0x1000001F, "PT_UNICODE", body),
        prop(0x30070040, "PT_SYSTIME", iso(when)),
        prop(0x30080040, "PT_SYSTIME", iso(when + datetime.timedelta(seconds=700))),
    ]
    if rng.random() < 1 / 3:
        html = "<html><body><p>" + body.replace("\r\n\r\n", "</p><p>") + "</p></body></html>"
        props.append(prop(0x10130102, "PT_BINARY", html.encode("utf-8").hex()))
    props.sort(key=lambda p: int(p["tag"], 16))
    recipients = []
    for r, name in enumerate(rng.sample(PEOPLE, rng.randint(1, 4))):
        recipients.append({"properties": [
            prop(0x0C150003, "PT_LONG", 1 if r == 0 else 2),
            prop(0x3001001F, "PT_UNICODE", name),
            prop(0x3002001F, "PT_UNICODE", "SMTP"),
            prop(0x3003001F, "PT_UNICODE", email_of(name)),
        ]})
    return props, recipients


def attachment(rng, index, min_kib, max_kib):
    size = rng.randint(min_kib * 1024, max_kib * 1024)
    kind, mime = rng.choice([("pdf", "application/pdf"), ("xlsx", "application/vnd.ms-excel"),
                             ("jpg", "image/jpeg"), ("zip", "application/zip")])
    name = "document-%d.%s" % (index, kind)
    return {
        "properties": [
            prop(0x3001001F, "PT_UNICODE", name),
            prop(0x3704001F, "PT_UNICODE", name[:8] + "." + kind[:3]),
            prop(0x37050003, "PT_LONG", 1),
            prop(0x3707001F, "PT_UNICODE", name),
            prop(0x370E001F, "PT_UNICODE", mime),
        ],
        "data": base64.b64encode(rng.randbytes(size)).decode("ascii"),
    }


def folder_counts(count):
    total = sum(share for _, share in FOLDERS)
    counts = [count * share // total for _, share in FOLDERS]
    counts[0] += count - sum(counts)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", type=int)
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=20240101)
    parser.add_argument("--body-min", type=int, default=1, help="KiB")
    parser.add_argument("--body-max", type=int, default=4, help="KiB")
    parser.add_argument("--attach-every", type=int, default=10)
    parser.add_argument("--attach-min", type=int, default=10, help="KiB")
    parser.add_argument("--attach-max", type=int, default=30, help="KiB")
    args = parser.parse_args()
    if (args.count < 0 or args.attach_every < 1 or not 0 < args.attach_min <= args.attach_max
            or not 0 < args.body_min <= args.body_max):
        parser.error("bad sizes")

    rng = random.Random(args.seed)
    counts = folder_counts(args.count)
    start = datetime.datetime(2023, 1, 2, 8, 0, 0)
    out = sys.stdout if args.out == "-" else open(args.out, "w", encoding="utf-8")
    w = out.write

    top_eid = "00000000" + RECORD_KEY + TOP_NID.to_bytes(4, "little").hex()
    w('{"format": "unicode", "store": {"record_key": "%s", "display_name": "Bench store", "properties": [%s, %s]},\n'
      % (RECORD_KEY, json.dumps(prop(0x3001001F, "PT_UNICODE", "Bench store")),
         json.dumps(prop(0x35E00102, "PT_BINARY", top_eid))))
    w('"root": {"nid": "0x00000122", "display_name": "", "properties": [], "messages": [], "folders": [\n')
    w('{"nid": "0x%08X", "display_name": "Top of Personal Folders", "properties": [%s], "messages": [], "folders": [\n'
      % (TOP_NID, json.dumps(prop(0x3001001F, "PT_UNICODE", "Top of Personal Folders"))))

    # The folder tree as nested dicts, children in FOLDERS order.
    tree = {}
    for path, _ in FOLDERS:
        node = tree
        for part in path.split("/"):
            node = node.setdefault(part, {})
    count_of = {path: n for (path, _), n in zip(FOLDERS, counts)}
    index = [0]

    def write_folder(path, name, children):
        n = count_of.get(path, 0)
        w('{"display_name": %s, "properties": [%s, %s], "messages": [\n'
          % (json.dumps(name), json.dumps(prop(0x3001001F, "PT_UNICODE", name)),
             json.dumps(prop(0x3613001F, "PT_UNICODE", "IPF.Note"))))
        for m in range(n):
            i = index[0]
            index[0] += 1
            when = start + datetime.timedelta(minutes=17 * i)
            props, recipients = message(rng, i, when, args.body_min, args.body_max)
            attachments = []
            if i % args.attach_every == args.attach_every - 1:
                attachments.append(attachment(rng, i, args.attach_min, args.attach_max))
            w(json.dumps({"properties": props, "recipients": recipients, "attachments": attachments}))
            w(",\n" if m + 1 < n else "\n")
        w('], "folders": [\n')
        items = list(children.items())
        for k, (child, grandchildren) in enumerate(items):
            write_folder(path + "/" + child, child, grandchildren)
            w(",\n" if k + 1 < len(items) else "\n")
        w("]}")

    items = list(tree.items())
    for k, (name, children) in enumerate(items):
        write_folder(name, name, children)
        w(",\n" if k + 1 < len(items) else "\n")
    w("]}]}}\n")
    out.flush()
    if out is not sys.stdout:
        out.close()
    if index[0] != args.count:
        sys.exit("make_store_json: wrote %d messages, not %d" % (index[0], args.count))


if __name__ == "__main__":
    main()
