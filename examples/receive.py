#!/usr/bin/python3
"""Receives qlv_kwx's measurement messages from an AMQP 1.0 broker and prints them with their AMQP types.

    /usr/bin/python3 examples/receive.py [--url amqp://127.0.0.1:5672] [--address ADDRESS] [--count N]
"""
import argparse
import sys
import uuid

from proton import Described, symbol
from proton.handlers import MessagingHandler
from proton.reactor import Container

PLAIN_TYPES = {bool: "boolean", int: "long", str: "string", float: "double", bytes: "binary",
               uuid.UUID: "uuid", type(None): "null"}


def amqp_type(v):
    if type(v) in PLAIN_TYPES:
        return PLAIN_TYPES[type(v)]
    if isinstance(v, Described):
        return "described"
    if isinstance(v, symbol):
        return "symbol"
    name = type(v).__name__
    return {"int32": "int", "float32": "float"}.get(name, name)


def show(v):
    if isinstance(v, list):
        return "[" + ", ".join(show(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{show(k)}: {show(x)}" for k, x in v.items()) + "}"
    if isinstance(v, (str, symbol)):
        return f"{amqp_type(v)} {str(v)!r}"
    if isinstance(v, bool) or v is None:
        return f"{amqp_type(v)} {v}"
    if isinstance(v, int):
        return f"{amqp_type(v)} {int(v)}"
    if isinstance(v, float):
        return f"{amqp_type(v)} {float(v)}"
    return f"{amqp_type(v)} {v}"


class Receiver(MessagingHandler):
    def __init__(self, url, address, count):
        super().__init__()
        self.url, self.address, self.count, self.received = url, address, count, 0

    def on_start(self, event):
        conn = event.container.connect(self.url)
        event.container.create_receiver(conn, self.address)

    def on_message(self, event):
        m = event.message
        self.received += 1
        print(f"--- message {self.received}: to={m.address} subject={m.subject} ttl={m.ttl}s "
              f"priority={m.priority} creation_time={m.creation_time}")
        for k, v in (m.properties or {}).items():
            print(f"    application property {k}: {show(v)}")
        body = m.body
        for enum in body if isinstance(body, list) else [body]:
            if isinstance(enum, dict):
                print(f"    enumeration {show(enum.get('enumeration'))}, created {show(enum.get('created'))}")
                for i, v in enumerate(enum.get("measurements") or []):
                    print(f"      [{i:2d}] {show(v)}")
            else:
                print(f"    body {show(enum)}")
        sys.stdout.flush()
        if self.count and self.received >= self.count:
            event.connection.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="amqp://127.0.0.1:5672")
    ap.add_argument("--address", default="pubsub/vora/toshore/4711/qlv/measurements.v1")
    ap.add_argument("--count", type=int, default=0)
    args = ap.parse_args()
    try:
        Container(Receiver(args.url, args.address, args.count)).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
