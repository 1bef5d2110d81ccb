#!/usr/bin/env python3
"""Writes the request-path load workload into a directory (fixed seed, so every run is the same):

  datasets.yml            40 datasets of 32..63 bytes holding 600 items
                          (240 BIT, 120 INT16, 149 UINT16, 91 UINT32)
  enumerations/e{1,2,3}.yml  three measurement enumerations of 150 top-level fields each: booleans,
                          shorts, ushorts, uints, a few enum fields and about 14 bitfields
  bodies/NNN.json         100 intake messages, each carrying every dataset once
  put.lua                 a wrk script that PUTs the bodies in turn on keep-alive connections

  bench_workload.py DIR
"""
import base64
import json
import os
import random
import sys

SEED = 12
N_DATASETS = 40
KINDS = ["BIT"] * 240 + ["INT16"] * 120 + ["UINT16"] * 149 + ["UINT32"] * 91
SIZE = {"BIT": 1, "INT16": 2, "UINT16": 2, "UINT32": 4}
ENUM_TYPE = {"BIT": "boolean", "INT16": "short", "UINT16": "ushort", "UINT32": "uint"}


def main(out):
    rnd = random.Random(SEED)
    os.makedirs(os.path.join(out, "enumerations"), exist_ok=True)
    os.makedirs(os.path.join(out, "bodies"), exist_ok=True)

    kinds = KINDS[:]
    rnd.shuffle(kinds)
    datasets = {}
    per = len(kinds) // N_DATASETS
    for d in range(N_DATASETS):
        name = f"DS{d:02d}"
        mine = kinds[d * per:(d + 1) * per]
        size = rnd.randint(32, 63)
        items = []
        bit_byte, bit = 0, 0
        offset = 2  # bytes 0..1 hold up to 16 BIT items, the rest are laid out behind them
        for i, kind in enumerate(mine):
            item = {"name": f"{name}_{kind.lower()}_{i:02d}", "type": kind}
            if kind == "BIT":
                item["byte_offset"], item["bit_offset"] = bit_byte, bit
                bit += 1
                if bit == 8:
                    bit_byte, bit = bit_byte + 1, 0
            else:
                item["byte_offset"], item["bit_offset"] = offset, 0
                offset += SIZE[kind]
            items.append(item)
        assert offset <= size and bit_byte < 2
        datasets[name] = {"size_in_bytes": size, "items": items}

    with open(os.path.join(out, "datasets.yml"), "w") as f:
        f.write('enumeration_version: "1.0.0"\ndatasets:\n')
        for name, ds in datasets.items():
            f.write(f"  {name}:\n    size_in_bytes: {ds['size_in_bytes']}\n    items:\n")
            for it in ds["items"]:
                f.write("      - {name: %s, type: %s, byte_offset: %d, bit_offset: %d}\n"
                        % (it["name"], it["type"], it["byte_offset"], it["bit_offset"]))

    all_items = [it for ds in datasets.values() for it in ds["items"]]
    bits = [it for it in all_items if it["type"] == "BIT"]
    others = [it for it in all_items if it["type"] != "BIT"]
    for e in range(3):
        fields = []
        # 14 bitfields of 5..8 booleans (about 90 BIT items), placed among the other fields.
        pool = bits[:]
        rnd.shuffle(pool)
        bitfields = []
        for b in range(14):
            n = rnd.randint(5, 8)
            members, pool = pool[:n], pool[n:]
            bitfields.append({"name": f"e{e}_bits_{b:02d}", "type": "booleans",
                              "fields": [{"name": m["name"], "type": "boolean"} for m in members]})
        singles = rnd.sample(others, 150 - 14 - 4 - 6) + rnd.sample(pool, 6)
        plain = [{"name": it["name"], "type": ENUM_TYPE[it["type"]]} for it in singles]
        enums = [{"name": f"e{e}_profile_{k}", "type": "enum",
                  "enum": [{"name": "off", "value": 0}, {"name": "on", "value": 1}]} for k in range(4)]
        fields = plain + bitfields + enums
        rnd.shuffle(fields)
        assert len(fields) == 150
        with open(os.path.join(out, "enumerations", f"e{e + 1}.yml"), "w") as f:
            f.write('version: "1.0.0"\nheader:\n  identifier: bench.measurements.e%d\n'
                    '  rollingstock: KWX\n  version: "1.0.0"\nfields:\n' % (e + 1))
            for fd in fields:
                f.write(f"  - name: {fd['name']}\n    type: {fd['type']}\n")
                if "fields" in fd:
                    f.write("    fields:\n")
                    for m in fd["fields"]:
                        f.write(f"      - {{name: {m['name']}, type: {m['type']}}}\n")
                if "enum" in fd:
                    f.write("    enum:\n")
                    for v in fd["enum"]:
                        f.write(f"      - {{name: {v['name']}, value: {v['value']}}}\n")

    for b in range(100):
        ms = []
        for name, ds in datasets.items():
            block = bytes(rnd.randrange(256) for _ in range(ds["size_in_bytes"]))
            ms.append({
                "device": {"deviceName": "KWX-TCMS", "serialNumber": f"SN{b:04d}",
                           "softwareConfiguration": "1.4.2"},
                "measurementDateTime": "2026-03-01T08:%02d:%02d.%03dZ" % (b // 60, b % 60, b),
                "data": base64.b64encode(block).decode(),
                "measurementSetType": name,
            })
        msg = {"header": {"sequenceNumber": b + 1, "rollingStockNumber": "4711",
                          "messageCreation": "2026-03-01T08:00:00Z",
                          "messageType": "TrainSystemsMonitoringDataMeasurements"},
               "trainSystemsMonitoringDataMeasurements": ms}
        with open(os.path.join(out, "bodies", f"{b:03d}.json"), "w") as f:
            json.dump(msg, f)

    with open(os.path.join(out, "put.lua"), "w") as f:
        f.write("""local bodies = {}
for i = 0, 99 do
  local f = io.open(string.format("%s/bodies/%%03d.json", i), "r")
  bodies[#bodies + 1] = f:read("*a")
  f:close()
end
local n = 0
local headers = {["Content-Type"] = "application/json"}
request = function()
  n = n %% #bodies + 1
  return wrk.format("PUT", nil, headers, bodies[n])
end
""" % out)


if __name__ == "__main__":
    main(sys.argv[1])
