#!/usr/bin/python3
"""Times freightdesk-cli's data tools as whole processes on 32 MiB of text,
each beside a peer tool doing the same work in the same run, and prints a
table of median wall times and ratios (ours / peer).

    bench/data-tools.py build          # the build folder holding cli/freightdesk-cli

Peers: `openssl enc -bf-ecb -a` for the cipher, python's bindings of zlib
(gzip form, level 6, memLevel 9 as ours) and liblzo2 (LZO1X-1, package
python3-lzo), and python's C json reader and writer for `json`.
"""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 32 << 20
RUNS = 7
KEY = "0123456789abcdef"
TARGETS = {"json": 2.0}
DEFAULT_TARGET = 1.25


def rate_lines(size):
    """Freight-rate text: a table of lanes, carriers and prices, as a portal exports it."""
    rng = random.Random(7)
    ports = ["SHANGHAI", "NINGBO", "SHENZHEN", "QINGDAO", "ROTTERDAM", "HAMBURG", "ANTWERP", "LOS ANGELES",
             "SINGAPORE", "BUSAN", "DUBAI", "FELIXSTOWE"]
    carriers = ["COSCO", "MAERSK", "MSC", "CMA CGM", "EVERGREEN", "ONE", "HMM", "YANG MING"]
    lines, total = [], 0
    while total < size:
        line = "%s;%s;%s;20GP %d;40GP %d;40HC %d;valid 2026-%02d-%02d;remark %08x\n" % (
            rng.choice(ports), rng.choice(ports), rng.choice(carriers), rng.randint(300, 4000),
            rng.randint(500, 7000), rng.randint(500, 7500), rng.randint(1, 12), rng.randint(1, 28),
            rng.getrandbits(32))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def rate_document(size):
    """A JSON document of the same rates: an object holding an array of objects."""
    rng = random.Random(11)
    items, total = [], 12
    while total < size:
        item = {"from": "CN%03d" % rng.randint(0, 999), "to": "EU%03d" % rng.randint(0, 999),
                "carrier": "承运人%d" % rng.randint(1, 50), "prices": [rng.randint(300, 7500) for _ in range(3)],
                "rate": rng.random() * 100, "direct": rng.random() < 0.5, "note": None}
        text = json.dumps(item, ensure_ascii=False)
        items.append(text)
        total += len(text.encode()) + 1
    return ('{"rates":[' + ",".join(items) + "]}").encode()


PY = sys.executable


def py(code):
    return [PY, "-c", "import sys\n" + code]


def cases(cli):
    return [
        ("cipher encrypt", [cli, "cipher", "encrypt", "--key", KEY], "text",
         ["openssl", "enc", "-bf-ecb", "-a", "-nosalt", "-K", KEY.encode().hex(), "-provider", "legacy",
          "-provider", "default"], "text"),
        ("cipher decrypt", [cli, "cipher", "decrypt", "--key", KEY], "ours:cipher encrypt",
         ["openssl", "enc", "-d", "-bf-ecb", "-a", "-nosalt", "-K", KEY.encode().hex(), "-provider",
          "legacy", "-provider", "default"], "peer:cipher encrypt"),
        ("compress --mode gzip", [cli, "compress", "--mode", "gzip"], "text",
         py("import zlib\nd=sys.stdin.buffer.read()\nc=zlib.compressobj(6,zlib.DEFLATED,31,9)\n"
            "sys.stdout.buffer.write(c.compress(d)+c.flush())"), "text"),
        ("decompress --mode gzip", [cli, "decompress", "--mode", "gzip"], "ours:compress --mode gzip",
         py("import zlib\nsys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(),31))"),
         "peer:compress --mode gzip"),
        ("compress --mode lzo", [cli, "compress", "--mode", "lzo"], "text",
         py("import lzo\nsys.stdout.buffer.write(lzo.compress(sys.stdin.buffer.read(),1,False))"), "text"),
        ("decompress --mode lzo", [cli, "decompress", "--mode", "lzo"], "ours:compress --mode lzo",
         py("import lzo\nsys.stdout.buffer.write(lzo.decompress(sys.stdin.buffer.read(),False,%d))" % SIZE),
         "peer:compress --mode lzo"),
        ("json", [cli, "json"], "document",
         py("import json\nsys.stdout.write(json.dumps(json.load(sys.stdin),ensure_ascii=False,"
            "separators=(',',':')))"), "document"),
    ]


def run(command, source, output):
    with open(source, "rb") as stdin, open(output, "wb") as stdout:
        start = time.perf_counter()
        subprocess.run(command, stdin=stdin, stdout=stdout, check=True)
        return time.perf_counter() - start


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cli = os.path.abspath(os.path.join(build, "cli", "freightdesk-cli"))
    with tempfile.TemporaryDirectory() as work:
        files = {"text": os.path.join(work, "text"), "document": os.path.join(work, "document")}
        with open(files["text"], "wb") as f:
            f.write(rate_lines(SIZE))
        with open(files["document"], "wb") as f:
            f.write(rate_document(SIZE))
        rows = []
        for name, ours, our_input, peer, peer_input in cases(cli):
            our_out = files["ours:" + name] = os.path.join(work, "ours " + name)
            peer_out = files["peer:" + name] = os.path.join(work, "peer " + name)
            times = {"ours": [], "peer": []}
            for _ in range(RUNS):  # alternated, so both see the same state of the machine
                times["ours"].append(run(ours, files[our_input], our_out))
                times["peer"].append(run(peer, files[peer_input], peer_out))
            ours_s, peer_s = statistics.median(times["ours"]), statistics.median(times["peer"])
            rows.append((name, ours_s, peer_s, ours_s / peer_s, TARGETS.get(name, DEFAULT_TARGET)))
        text = open(files["text"], "rb").read()
        wrong = [name for name in ("cipher decrypt", "decompress --mode gzip", "decompress --mode lzo")
                 if open(files["ours:" + name], "rb").read() != text]
    print("| tool | ours (s) | peer (s) | ratio | target |")
    print("|---|---|---|---|---|")
    for name, ours_s, peer_s, ratio, target in rows:
        print("| `%s` | %.3f | %.3f | %.2f | ≤ %.2f |" % (name, ours_s, peer_s, ratio, target))
    if wrong:
        print("did not give back the text: " + ", ".join(wrong), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
