#!/usr/bin/env python3
"""pandas_plot.py FILE.csv SEQUENCE OUT.png: the anchor of the chart job. Reads a CSV data file
(header blocks of five lines, then "time;value" measures) with pandas, selects one sequence and
plots its values against the time of day with matplotlib, saved as a PNG."""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402


def time_of_day(seconds, _position=None):
    s = int(seconds) % 86400
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: pandas_plot.py FILE.csv SEQUENCE OUT.png")
    path, sequence, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    # Header lines have no ";": they come out with an empty value column.
    frame = pd.read_csv(path, sep=";", header=None, names=["time", "value"],
                        dtype={"time": str, "value": "float64"})
    is_header = frame["value"].isna()
    number = frame["time"].str.startswith("Id").cumsum()
    if len(frame) and not is_header.iloc[0]:
        number += 1  # measures before the first header form a sequence of their own
    measures = frame[(number == sequence) & ~is_header]
    if measures.empty:
        sys.exit(f"{path}: no sequence {sequence}")
    seconds = measures["time"].astype("int64") / 100.0

    figure, axes = plt.subplots(figsize=(10.04, 4.11), dpi=100)
    axes.plot(seconds.to_numpy(), measures["value"].to_numpy(), color="red", linewidth=1)
    axes.xaxis.set_major_formatter(FuncFormatter(time_of_day))
    axes.set_xlabel("Time")
    axes.set_ylabel("Digital value")
    axes.grid(True, linestyle=":")
    figure.savefig(out)


if __name__ == "__main__":
    main()
