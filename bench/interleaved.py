"""What the comparison scripts share so that their arms meet the same machine: each run times every
arm once, in an order drawn afresh for the run, so that a drift of the load (another build, a
cache warming, the CPU's clock) falls on all arms alike rather than on whichever ran first. Results
are medians with their spread, and a ratio is given with the spread of the runs' own ratios.

    import sys, os
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    from interleaved import interleave, summary, ratio_summary

    times = interleave({"ours": lambda: timed(a, env), "theirs": lambda: timed(b, env)}, runs)
    print("ours", summary(times["ours"]), "ratio", ratio_summary(times["ours"], times["theirs"]))
"""
import random
import statistics


def interleave(arms, runs, seed=None):
    """Calls each of `arms` (name -> function giving one measurement) once a run, in a random
    order each run, for `runs` runs. Gives name -> the list of its measurements, run by run, so
    that the i-th values of two arms were taken side by side."""
    order = list(arms)
    draw = random.Random(seed)
    results = {name: [] for name in order}
    for _ in range(runs):
        draw.shuffle(order)
        for name in order:
            results[name].append(arms[name]())
    return results


def spread(values):
    """(median, lowest, highest, first quartile, third quartile) of the values."""
    values = sorted(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return statistics.median(values), values[0], values[-1], q1, q3


def summary(values, unit="ms", digits=1):
    """"12.3 ms (11.0-14.2, IQR 11.8-12.9)": the median, then the range and interquartile range."""
    median, low, high, q1, q3 = spread(values)
    f = "%%.%df" % digits
    return "%s%s (%s-%s, IQR %s-%s)" % (f % median, " " + unit if unit else "", f % low, f % high,
                                          f % q1, f % q3)


def ratio_summary(numerator, denominator, digits=2):
    """The ratio of the medians, and the median and range of the runs' own ratios (the i-th
    value of each, taken side by side)."""
    f = "%%.%df" % digits
    below = statistics.median(denominator)
    if not below:
        return "no ratio (the median below is 0)"
    overall = statistics.median(numerator) / below
    each = [a / b for a, b in zip(numerator, denominator) if b]
    if not each:
        return f % overall + "x"
    median, low, high, _, _ = spread(each)
    return "%sx (run by run %sx, %s-%s)" % (f % overall, f % median, f % low, f % high)
