#!/usr/bin/env node
// Writes the candle fixture and the reference outputs that tests/oxle/test_indicators.cpp
// compares the research indicators against. The test needs neither node nor network:
// both files are committed. To regenerate them after changing this script:
//
//   cd tests/oxle/crosscheck && npm ci && node generate.js
//
// Outputs (paths relative to this folder):
//   ../data/indicator_candles.csv     index,open,high,low,close,volume (1000 bars)
//   ../data/indicator_reference.json  one array per reference series, one slot per bar
//                                     (null where the reference gives no value)
//
// Most reference series come from the `technicalindicators` package (version pinned
// in package-lock.json). It has no supertrend, linear regression or rolling
// percentile, so those three are computed below in plain JavaScript from their usual
// textbook definitions (the supertrend on top of the package's ATR), by a different
// route than the C++ code takes (closed-form least squares sums, a fresh sort per
// window).
'use strict';

const fs = require('fs');
const path = require('path');
const ti = require('technicalindicators');

const BARS = 1000;
const SEED = 20240611;
// Reference values are written with this many significant digits, which keeps the
// file small and is far finer than the tests' tolerances.
const DIGITS = 12;

// mulberry32: a small deterministic generator, so the fixture is the same everywhere.
function rng(seed) {
  let a = seed >>> 0;
  return function next() {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const cents = (x) => Math.round(x * 100) / 100;

function candles() {
  const rand = rng(SEED);
  const open = [];
  const high = [];
  const low = [];
  const close = [];
  const volume = [];
  let price = 100;
  let drift = 0;
  for (let i = 0; i < BARS; i++) {
    // Regime changes every 150 bars give trends in both directions and flat stretches.
    if (i % 150 === 0) drift = (rand() - 0.5) * 0.6;
    const o = cents(price);
    const c = cents(Math.max(1, o + drift + (rand() - 0.5) * 3));
    const h = cents(Math.max(o, c) + rand() * 1.5);
    const l = cents(Math.max(0.5, Math.min(o, c) - rand() * 1.5));
    open.push(o);
    high.push(h);
    low.push(l);
    close.push(c);
    volume.push(Math.round((50 + rand() * 950) * 1000) / 1000);
    price = c;
  }
  return { open, high, low, close, volume };
}

// Places an output array that starts late (the package drops warm-up bars) at the end
// of a BARS-long series.
function alignEnd(values) {
  const out = new Array(BARS - values.length).fill(null);
  return out.concat(values);
}

function round(values) {
  return values.map((v) =>
    v === null || v === undefined || !Number.isFinite(v) ? null : Number(v.toPrecision(DIGITS)),
  );
}

// Supertrend with the usual final-band rules on the package's Wilder ATR.
function supertrend(c, factor, period) {
  const atr = alignEnd(ti.ATR.calculate({ high: c.high, low: c.low, close: c.close, period }));
  const trend = new Array(BARS).fill(null);
  const dir = new Array(BARS).fill(null);
  let finalUpper = null;
  let finalLower = null;
  let up = true;
  for (let i = 0; i < BARS; i++) {
    if (atr[i] === null) continue;
    const mid = (c.high[i] + c.low[i]) / 2;
    const basicUpper = mid + factor * atr[i];
    const basicLower = mid - factor * atr[i];
    const prevClose = c.close[i - 1];
    finalUpper =
      finalUpper === null || basicUpper < finalUpper || prevClose > finalUpper ? basicUpper : finalUpper;
    finalLower =
      finalLower === null || basicLower > finalLower || prevClose < finalLower ? basicLower : finalLower;
    if (up && c.close[i] < finalLower) up = false;
    else if (!up && c.close[i] > finalUpper) up = true;
    trend[i] = up ? finalLower : finalUpper;
    dir[i] = up ? 1 : -1;
  }
  return { trend, dir };
}

// Least-squares line over x = 0..period-1 by the closed-form sums, read at x = period-1-offset.
function linreg(values, period, offset) {
  const out = new Array(BARS).fill(null);
  for (let i = period - 1; i < BARS; i++) {
    let sx = 0;
    let sy = 0;
    let sxx = 0;
    let sxy = 0;
    for (let k = 0; k < period; k++) {
      const y = values[i - period + 1 + k];
      sx += k;
      sy += y;
      sxx += k * k;
      sxy += k * y;
    }
    const denom = period * sxx - sx * sx;
    const slope = denom === 0 ? 0 : (period * sxy - sx * sy) / denom;
    const intercept = (sy - slope * sx) / period;
    out[i] = intercept + slope * (period - 1 - offset);
  }
  return out;
}

function windows(values, period, pick) {
  const out = new Array(BARS).fill(null);
  for (let i = period - 1; i < BARS; i++) {
    const w = values.slice(i - period + 1, i + 1).sort((a, b) => a - b);
    out[i] = pick(w);
  }
  return out;
}

// Linear interpolation between the order statistics around (N - 1) * p.
function percentileLinear(values, period, pct) {
  return windows(values, period, (w) => {
    const h = ((w.length - 1) * pct) / 100;
    const lo = Math.floor(h);
    const hi = Math.min(lo + 1, w.length - 1);
    return w[lo] + (h - lo) * (w[hi] - w[lo]);
  });
}

// The classic nearest-rank percentile: the ceil(p/100 * N)-th smallest, the minimum for p = 0.
function percentileNearestRank(values, period, pct) {
  return windows(values, period, (w) => w[Math.max(1, Math.ceil((pct / 100) * w.length)) - 1]);
}

function main() {
  const c = candles();
  const here = __dirname;
  const dataDir = path.join(here, '..', 'data');
  fs.mkdirSync(dataDir, { recursive: true });

  const rows = ['index,open,high,low,close,volume'];
  for (let i = 0; i < BARS; i++) {
    rows.push([i, c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]].join(','));
  }
  fs.writeFileSync(path.join(dataDir, 'indicator_candles.csv'), rows.join('\n') + '\n');

  const hlc = { high: c.high, low: c.low, close: c.close };
  const typical = c.close.map((x, i) => (c.high[i] + c.low[i] + x) / 3);
  const ref = {};

  const dmi = alignEnd(ti.ADX.calculate({ ...hlc, period: 14 }));
  ref.dmi14_plus = dmi.map((r) => (r ? r.pdi : null));
  ref.dmi14_minus = dmi.map((r) => (r ? r.mdi : null));
  ref.dmi14_adx = dmi.map((r) => (r ? r.adx : null));
  const dmi5 = alignEnd(ti.ADX.calculate({ ...hlc, period: 5 }));
  ref.dmi5_adx = dmi5.map((r) => (r ? r.adx : null));

  ref.wilder14_close = alignEnd(ti.WEMA.calculate({ period: 14, values: c.close }));

  const stoch = alignEnd(ti.Stochastic.calculate({ ...hlc, period: 14, signalPeriod: 3 }));
  ref.stoch14 = stoch.map((r) => (r ? r.k : null));
  ref.cci20 = alignEnd(ti.CCI.calculate({ ...hlc, period: 20 }));
  ref.mfi14 = alignEnd(ti.MFI.calculate({ ...hlc, volume: c.volume, period: 14 }));
  ref.obv = alignEnd(ti.OBV.calculate({ close: c.close, volume: c.volume }));

  const st = supertrend(c, 3, 10);
  ref.supertrend_3_10_trend = st.trend;
  ref.supertrend_3_10_direction = st.dir;

  ref.linreg20_0 = linreg(c.close, 20, 0);
  ref.linreg20_3 = linreg(c.close, 20, 3);
  ref.percentile20_50 = percentileLinear(c.close, 20, 50);
  ref.percentile7_30 = percentileLinear(typical, 7, 30);
  ref.percentile_nearest_rank20_50 = percentileNearestRank(c.close, 20, 50);
  ref.percentile_nearest_rank7_0 = percentileNearestRank(typical, 7, 0);
  ref.percentile_nearest_rank7_85 = percentileNearestRank(typical, 7, 85);

  const out = {
    generator: 'tests/oxle/crosscheck/generate.js',
    package: `technicalindicators ${require('technicalindicators/package.json').version}`,
    bars: BARS,
    series: {},
  };
  for (const [name, values] of Object.entries(ref)) {
    if (values.length !== BARS) throw new Error(`${name}: ${values.length} slots`);
    out.series[name] = round(values);
  }
  const lines = ['{'];
  lines.push(`  "generator": ${JSON.stringify(out.generator)},`);
  lines.push(`  "package": ${JSON.stringify(out.package)},`);
  lines.push(`  "bars": ${BARS},`);
  lines.push('  "series": {');
  const names = Object.keys(out.series);
  names.forEach((name, i) => {
    const comma = i + 1 < names.length ? ',' : '';
    lines.push(`    ${JSON.stringify(name)}: ${JSON.stringify(out.series[name])}${comma}`);
  });
  lines.push('  }', '}');
  fs.writeFileSync(path.join(dataDir, 'indicator_reference.json'), lines.join('\n') + '\n');
}

main();
