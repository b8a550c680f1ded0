#!/usr/bin/python3
"""Reference indicator columns for the strategy tests, computed with pandas.

Reads trending_bars.csv and choppy_bars.csv (exported from the market model by
strategy_series_export) and writes <name>_reference.csv with one column per indicator.
Also writes ema_gap_reference.csv: an exponential mean over a series with a missing value
inside it, where pandas and the strategy weight the resumed series differently.

Run with Debian's python3-pandas: /usr/bin/python3 make_reference.py (from this folder).
"""
import numpy as np
import pandas as pd


def sma(x, n):
    return x.rolling(n).mean()


def ema(x, span):
    return x.ewm(span=span, adjust=False).mean()


def indicators(df):
    out = pd.DataFrame(index=df.index)
    close, high, low = df["close"], df["high"], df["low"]

    delta = close.diff()
    gain = delta.where(delta > 0, 0.0)
    loss = (-delta).where(delta < 0, 0.0)
    out["rsi"] = 100 - 100 / (1 + sma(gain, 14) / sma(loss, 14))

    out["macd"] = ema(close, 12) - ema(close, 26)
    out["macd_signal"] = ema(out["macd"], 9)
    out["macd_hist"] = out["macd"] - out["macd_signal"]

    out["ma_short"] = sma(close, 10)
    out["ma_long"] = sma(close, 50)
    out["ma_trend"] = sma(close, 200)

    prev_close = close.shift(1)
    tr = pd.concat([high - low, (high - prev_close).abs(), (low - prev_close).abs()], axis=1).max(axis=1)
    out["tr"] = tr
    out["atr"] = sma(tr, 14)

    up = high - high.shift(1)
    down = (low - low.shift(1)).abs()
    plus_dm = pd.Series(np.where((up > down) & (up > 0), up, 0.0), index=df.index)
    minus_dm = pd.Series(np.where((down > up) & (down > 0), down, 0.0), index=df.index)
    tr_ema = ema(tr, 14)
    out["plus_di"] = ema(plus_dm, 14) / tr_ema * 100
    out["minus_di"] = ema(minus_dm, 14) / tr_ema * 100
    dx = (out["plus_di"] - out["minus_di"]).abs() / (out["plus_di"] + out["minus_di"]) * 100
    out["adx"] = ema(dx, 14)

    rsi_min = out["rsi"].rolling(14).min()
    rsi_max = out["rsi"].rolling(14).max()
    raw = (out["rsi"] - rsi_min) / (rsi_max - rsi_min) * 100
    out["stoch_rsi_k"] = sma(raw, 3)
    out["stoch_rsi_d"] = sma(out["stoch_rsi_k"], 3)
    k, d = out["stoch_rsi_k"], out["stoch_rsi_d"]
    out["stoch_bullish_cross"] = ((k > d) & (k.shift(1) <= d.shift(1))).astype(int)
    out["stoch_bearish_cross"] = ((k < d) & (k.shift(1) >= d.shift(1))).astype(int)

    out["atr_ma"] = sma(out["atr"], 20)
    out["volatility_ok"] = (out["atr"] < 2.0 * out["atr_ma"]).astype(int)
    out["trend"] = np.where(out["ma_short"] > out["ma_long"], 1, -1)
    return out


def main():
    for name in ("trending", "choppy"):
        bars = pd.read_csv(f"{name}_bars.csv")
        indicators(bars).to_csv(f"{name}_reference.csv", index=False, na_rep="nan", float_format="%.17g")

    gap = pd.DataFrame({"x": [1.0, 2.0, 3.0, np.nan, np.nan, 10.0, 11.0, 12.0]})
    gap["pandas_ema3"] = ema(gap["x"], 3)
    gap.to_csv("ema_gap_reference.csv", index=False, na_rep="nan", float_format="%.17g")


if __name__ == "__main__":
    main()
