#!/usr/bin/python3
"""Times block downloads of a 64 MiB file over loopback with freightdesk-cli
against a local freightdesk-server, and prints a table of ratios:

- 8192-byte blocks with 1, 4 and 16 workers, against the ceiling the pacing
  allows (each worker pauses 2 ms between blocks: T x 8192 B / 2 ms);
- 1 MiB blocks with 4 workers, against curl fetching the same file from a
  local HTTP server (python's http.server) in the same run.

It also reports the server's peak memory (VmHWM) after each download: it
should follow the blocks in flight, not the file's size.

    bench/download.py build
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZE = 64 << 20
RUNS = 3


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    server_bin = os.path.join(build, "server", "freightdesk-server")
    cli = os.path.join(build, "cli", "freightdesk-cli")
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, "upgradefiles"))
        module = os.path.join(data, "upgradefiles", "module.bin")
        with open(module, "wb") as f:
            f.write(os.urandom(SIZE))
        server = subprocess.Popen([server_bin, "--data", data, "--user", "admin:secret", "--addr-port", "0",
                                   "--msg-port", "0", "--task-port", "0", "--quiet"], stdout=subprocess.PIPE, text=True)
        ports = json.loads(server.stdout.readline())
        settings = ["--host", "127.0.0.1", "--node", "china", "--user", "admin", "--password", "secret",
                    "--addr-port", str(ports["addrPort"]), "--msg-port", str(ports["msgPort"]),
                    "--task-port", str(ports["taskPort"])]
        target = os.path.join(work, "out.bin")

        def download(threads, block):
            times = []
            for _ in range(RUNS):
                start = time.perf_counter()
                subprocess.run([cli, "download", "--target-node", "china", "upgradefiles\\module.bin", target,
                                "--threads", str(threads), "--block-size", str(block)] + settings,
                               check=True, stdout=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
            return statistics.median(times)

        rows = []
        for threads in (1, 4, 16):
            seconds = download(threads, 8192)
            ceiling = threads * 8192 / 0.002  # bytes per second the pacing allows
            rows.append(("%d workers, 8 KiB blocks" % threads, "pacing ceiling %.0f MiB/s" % (ceiling / 2**20),
                         SIZE / seconds / 2**20, (SIZE / seconds) / ceiling, "≥ 0.8", peak_kib(server.pid)))

        handler = lambda *args: http.server.SimpleHTTPRequestHandler(*args, directory=data)
        http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=http_server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/upgradefiles/module.bin" % http_server.server_address[1]
        curl_times = []
        for _ in range(RUNS):
            start = time.perf_counter()
            subprocess.run(["curl", "-s", "-o", target, url], check=True)
            curl_times.append(time.perf_counter() - start)
        curl_rate = SIZE / statistics.median(curl_times)
        seconds = download(4, 1 << 20)
        rows.append(("4 workers, 1 MiB blocks", "curl %.0f MiB/s" % (curl_rate / 2**20), SIZE / seconds / 2**20,
                     (SIZE / seconds) / curl_rate, "≥ 0.5", peak_kib(server.pid)))
        http_server.shutdown()
        server.terminate()
        server.wait()

    print("| case | peer | ours (MiB/s) | ratio | target | server peak memory (MiB) |")
    print("|---|---|---|---|---|---|")
    for name, peer, ours, ratio, target, peak in rows:
        print("| %s | %s | %.1f | %.2f | %s | %.0f |" % (name, peer, ours, ratio, target, peak / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
