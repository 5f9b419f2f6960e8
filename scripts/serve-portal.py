#!/usr/bin/env python3
"""Serves the demo portal (demo/portal) on 127.0.0.1: serve-portal.py [PORT]."""
import functools
import http.server
import pathlib
import sys


class PortalHandler(http.server.SimpleHTTPRequestHandler):
    # The member pages are .jsp on the real portal; rate sheets download instead of showing.
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".jsp": "text/html; charset=utf-8", ".html": "text/html; charset=utf-8",
                      ".csv": "application/octet-stream"}


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8860
    root = pathlib.Path(__file__).resolve().parent.parent / "demo" / "portal"
    handler = functools.partial(PortalHandler, directory=str(root))
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        print(f"demo portal on http://127.0.0.1:{port}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
