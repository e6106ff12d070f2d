#!/usr/bin/env python3
"""Independent recomputation of the reference strategy backtested from Oxle.

The strategy: EMA(12)/EMA(26) cross up with RSI(14) < 70 enters long with a
stop 2 x ATR(14) below the signal bar's close; the cross down exits. Decisions
are taken at a bar's close and fill at the next bar's open; 0.06 % fee per
side; 1,000 quote per entry out of 10,000; no slippage. Reads
oxle_reference_candles.json and writes oxle_reference_expected.json with every
trade and the final equity. Written plainly from the broker's rules, sharing no
code with the engine.
"""
import json

FEE = 0.06 / 100.0
CAPITAL = 10000.0
QUOTE = 1000.0


def seeded(values, period, step):
    """Mean of the first `period` values, then step(prev, x); None before the seed."""
    out = [None] * len(values)
    total, count, prev = 0.0, 0, None
    for i, x in enumerate(values):
        if x is None:
            continue
        if prev is None:
            total += x
            count += 1
            if count == period:
                prev = total / period
                out[i] = prev
            continue
        prev = step(prev, x)
        out[i] = prev
    return out


def ema(values, period):
    k = 2.0 / (period + 1.0)
    return seeded(values, period, lambda prev, x: k * x + (1.0 - k) * prev)


def rma(values, period):
    return seeded(values, period, lambda prev, x: (prev * (period - 1) + x) / period)


def rsi(closes, period):
    gains = [None] + [max(closes[i] - closes[i - 1], 0.0) for i in range(1, len(closes))]
    losses = [None] + [max(closes[i - 1] - closes[i], 0.0) for i in range(1, len(closes))]
    g, l = rma(gains, period), rma(losses, period)
    out = []
    for a, b in zip(g, l):
        if a is None or b is None:
            out.append(None)
        elif b == 0.0:
            out.append(100.0)
        else:
            out.append(100.0 - 100.0 / (a / b + 1.0))
    return out


def atr(rows, period):
    tr = []
    for i, r in enumerate(rows):
        span = r["high"] - r["low"]
        if i > 0:
            prev = rows[i - 1]["close"]
            span = max(span, abs(r["high"] - prev), abs(r["low"] - prev))
        tr.append(span)
    return rma(tr, period)


def main():
    with open("oxle_reference_candles.json") as f:
        rows = json.load(f)
    n = len(rows)
    closes = [r["close"] for r in rows]
    fast, slow, strength, rng = ema(closes, 12), ema(closes, 26), rsi(closes, 14), atr(rows, 14)

    def above(i):
        return fast[i] is not None and slow[i] is not None and fast[i] > slow[i]

    def below(i):
        return fast[i] is not None and slow[i] is not None and fast[i] < slow[i]

    # A rule fires when its condition turns true (it starts false).
    enter_prev = exit_prev = False
    cash, fees = CAPITAL, 0.0
    pos = None  # {qty, price, time, index, stop, fee}
    pending = None  # ("enter", stop) or ("exit",)
    trades, cancelled = [], 0

    def close(price, index, reason):
        nonlocal cash, fees, pos
        exit_fee = pos["qty"] * price * FEE
        gross = pos["qty"] * (price - pos["price"])
        cash += gross - exit_fee
        fees += exit_fee
        trades.append({"entryIndex": pos["index"], "exitIndex": index, "entryTime": rows[pos["index"]]["time"],
                       "exitTime": rows[index]["time"], "entryPrice": pos["price"], "exitPrice": price,
                       "qty": pos["qty"], "fees": pos["fee"] + exit_fee,
                       "pnl": gross - pos["fee"] - exit_fee, "reason": reason})
        pos = None

    for i, r in enumerate(rows):
        # Opening phase: the order decided at the previous close, then the stop.
        if pending is not None:
            if pending[0] == "exit" and pos is not None:
                close(r["open"], i, "exit")
            elif pending[0] == "enter" and pos is None:
                stop = pending[1]
                if r["open"] <= stop:
                    cancelled += 1  # the bar opened through the stop
                else:
                    qty = QUOTE / r["open"]
                    fee = QUOTE * FEE
                    cash -= fee
                    fees += fee
                    pos = {"qty": qty, "price": r["open"], "index": i, "stop": stop, "fee": fee}
            pending = None
        if pos is not None and r["low"] <= pos["stop"]:
            close(min(pos["stop"], r["open"]), i, "sl")
        # Closing phase: the rules at the close; nothing waits past the last bar.
        enter_now = above(i) and strength[i] is not None and strength[i] < 70.0
        exit_now = below(i)
        if enter_now and not enter_prev and i < n - 1 and pos is None:
            pending = ("enter", closes[i] - 2.0 * rng[i])
        elif exit_now and not exit_prev and i < n - 1 and pos is not None:
            pending = ("exit",)
        enter_prev, exit_prev = enter_now, exit_now
    if pos is not None:
        close(closes[-1], n - 1, "end")

    with open("oxle_reference_expected.json", "w") as out:
        json.dump({"finalEquity": cash, "totalFees": fees, "cancelledEntries": cancelled, "trades": trades},
                  out, indent=1)
        out.write("\n")


main()
