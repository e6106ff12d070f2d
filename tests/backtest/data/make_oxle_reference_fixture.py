#!/usr/bin/env python3
"""Writes oxle_reference_candles.json: 2,000 fifteen-minute candles of a seeded random walk."""
import json
import random

rng = random.Random(20261220)
price = 250.0
rows = []
for i in range(2000):
    open_ = price if i == 0 else price * (1.0 + rng.gauss(0.0, 0.0015))
    close = max(1.0, open_ * (1.0 + rng.gauss(0.0, 0.007)))
    high = max(open_, close) * (1.0 + abs(rng.gauss(0.0, 0.003)))
    low = min(open_, close) * (1.0 - abs(rng.gauss(0.0, 0.003)))
    rows.append({
        "time": 1700000000000 + i * 900000,
        "open": round(open_, 4),
        "high": round(high, 4),
        "low": round(low, 4),
        "close": round(close, 4),
        "volume": round(10.0 + rng.random() * 90.0, 3),
    })
    price = close
with open("oxle_reference_candles.json", "w") as out:
    json.dump(rows, out, separators=(",", ":"))
    out.write("\n")
