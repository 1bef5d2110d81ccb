#!/usr/bin/env python3
"""Plays the train's source system: PUTs measurement messages to qlv_kwx in a loop.

Each round sends a valid message with every example dataset, a ComStatus message, a GPS-only message
and (every fifth round) an invalid one, and prints the status code of each answer.

    examples/feed.py [--url URL] [--rounds N] [--interval SECONDS]
"""
import argparse
import base64
import datetime
import json
import random
import struct
import sys
import time
import urllib.error
import urllib.request

PATH = "/v1.0/TrainSystemsMonitoringDataMeasurements"


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def measurement(dataset, data, device="KWX-HVAC"):
    return {
        "device": {"deviceName": device, "serialNumber": "SN-0001", "softwareConfiguration": "2.4.1"},
        "measurementDateTime": now(),
        "data": b64(data),
        "measurementSetType": dataset,
    }


def message(seq, measurements, message_type="TrainSystemsMonitoringDataMeasurements"):
    return {
        "header": {
            "sequenceNumber": seq,
            "rollingStockNumber": "4711",
            "messageCreation": now(),
            "messageType": message_type,
        },
        "trainSystemsMonitoringDataMeasurements": measurements,
    }


def hvac_block(mode_bit, temperature_tenths, hours):
    return struct.pack("<BBhH", 1 << mode_bit, 0, temperature_tenths, hours)


def valid_round(seq):
    ms = [measurement(f"HVAC{unit}", hvac_block(random.choice([0, 0, 0, 1, 4]), random.randint(-150, 350),
                                                  1000 + seq)) for unit in (11, 12, 21, 22)]
    ms.append(measurement("Powerconverter", struct.pack("<IHh", 123456 + seq, 750, 412), "KWX-PC"))
    ms.append(measurement("Doors", bytes([0b1011]), "KWX-DOORS"))
    return message(seq, ms)


def comstatus_round(seq):
    # Power converter up, HVAC 11 up, HVAC 12 down.
    return message(seq, [measurement("ComStatus", bytes([1, 1, 1, 2, 7, 1, 2, 1, 0]), "KWX-TCMS")])


def gps_round(seq):
    return message(seq, [measurement("GPS", b"52.09,5.11", "KWX-GPS")])


def invalid_round(seq):
    # A ComStatus block whose length is not a multiple of three: answered 400.
    return message(seq, [measurement("ComStatus", bytes([1, 1, 1, 2]), "KWX-TCMS")])


def put(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError as e:
        return f"unreachable ({e})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="http://127.0.0.1:8080" + PATH)
    ap.add_argument("--rounds", type=int, default=0, help="0: until interrupted")
    ap.add_argument("--interval", type=float, default=2.0)
    args = ap.parse_args()
    seq = 0
    while args.rounds == 0 or seq < args.rounds:
        seq += 1
        kinds = [("valid", valid_round), ("comstatus", comstatus_round), ("gps", gps_round)]
        if seq % 5 == 0:
            kinds.append(("invalid", invalid_round))
        for name, make in kinds:
            print(f"round {seq} {name:9s} -> {put(args.url, make(seq))}", flush=True)
        time.sleep(args.interval)
    return 0


if __name__ == "__main__":
    sys.exit(main())
