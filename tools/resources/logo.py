"""The maker's name as letter outlines, in JUCE's path stream format.

Letters are drawn on a 100-unit body with 12-unit stems, then scaled and placed. The
capitals stand on a line at 80 units. Under them runs a thin rule whose ends turn down
to 100 units at the far left and right: the wizard draws its title just below the logo
and across nearly its whole width, so only the two ends may reach that low.

Outlines run clockwise (y downwards) and counters anticlockwise, so the non-zero
winding rule leaves the counters open. The stream holds 'n' (non-zero winding), then
per outline 'm', 'l' and 'b' (cubic) commands and 'c', then 'e'; every coordinate is a
little-endian 32-bit float, as juce::Path::loadPathFromStream reads it.
"""

import struct

from raster import flatten_cubic

CAP = 80.0                    # the line the capitals stand on
RULE_TOP = 88.0
RULE = 3.5                    # thickness of the rule and of its ends
DEPTH = 100.0                 # where the rule's ends stop
STEM = 12.0                   # vertical strokes
BAR = 11.0                    # horizontal strokes, a touch lighter to look even
DIAGONAL = 12.6
LETTER_GAP = 7.5
QUARTER_CIRCLE = 0.5523       # control distance of a cubic quarter circle, per radius
HEIGHT = 23.0                 # the stored outline's height
ORIGIN = (179.8, 315.4)       # top left of the stored outline; the wizard rescales it


class Outline:
    """One closed sub-path: a start point and a list of segments."""

    def __init__(self, start):
        self.start = start
        self.segments = []      # ("l", point) or ("b", control1, control2, point)

    def line(self, *points):
        for point in points:
            self.segments.append(("l", point))
        return self

    def cubic(self, control1, control2, point):
        self.segments.append(("b", control1, control2, point))
        return self

    def last_point(self):
        return self.segments[-1][-1] if self.segments else self.start

    def corner(self, centre, radius, direction):
        """A quarter circle around `centre` from the current point to the point that
        lies `radius` away from the centre in the unit `direction`."""
        sx, sy = self.last_point()
        ex, ey = centre[0] + direction[0] * radius, centre[1] + direction[1] * radius
        k = QUARTER_CIRCLE
        return self.cubic((sx + (ex - centre[0]) * k, sy + (ey - centre[1]) * k),
                          (ex + (sx - centre[0]) * k, ey + (sy - centre[1]) * k),
                          (ex, ey))

    def mapped(self, transform):
        result = Outline(transform(self.start))
        result.segments = [(s[0],) + tuple(transform(p) for p in s[1:]) for s in self.segments]
        return result

    def points(self):
        """Every stored point, control points included."""
        return [self.start] + [p for s in self.segments for p in s[1:]]

    def polygon(self):
        points = [self.start]
        for segment in self.segments:
            if segment[0] == "l":
                points.append(segment[1])
            else:
                points.extend(flatten_cubic(points[-1], *segment[1:]))
        return points


def polygon_outline(*points):
    return Outline(points[0]).line(*points[1:])


def signed_area(points):
    """Positive for clockwise outlines in y-down coordinates."""
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1])) / 2


def split_cubic(p0, p1, p2, p3, t):
    """The part of a cubic from 0 to t, as its three further points."""
    lerp = lambda a, b: (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)
    a, b, c = lerp(p0, p1), lerp(p1, p2), lerp(p2, p3)
    d, e = lerp(a, b), lerp(b, c)
    return a, d, lerp(d, e)


def solve(function, low, high):
    """Bisection for the root of a function that changes sign between low and high."""
    low_sign = function(low) > 0
    for _ in range(80):
        middle = (low + high) / 2
        if (function(middle) > 0) == low_sign:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def slanted(thickness, slope):
    """Horizontal width of a stroke of the given thickness and slope (x per y)."""
    return thickness * (1 + slope * slope) ** 0.5


def rounded_box(left, top, right, bottom, radius, clockwise):
    r = radius
    if clockwise:
        o = Outline((left + r, top)).line((right - r, top))
        o.corner((right - r, top + r), r, (1, 0)).line((right, bottom - r))
        o.corner((right - r, bottom - r), r, (0, 1)).line((left + r, bottom))
        o.corner((left + r, bottom - r), r, (-1, 0)).line((left, top + r))
        return o.corner((left + r, top + r), r, (0, -1))
    o = Outline((left + r, top))
    o.corner((left + r, top + r), r, (-1, 0)).line((left, bottom - r))
    o.corner((left + r, bottom - r), r, (0, 1)).line((right - r, bottom))
    o.corner((right - r, bottom - r), r, (1, 0)).line((right, top + r))
    return o.corner((right - r, top + r), r, (0, -1))


# Each letter returns its advance width, its outlines (the letter first, then its
# counters) and, where it has one, its slanted left and right edge as x for a given y.
def letter_v(width=60.0):
    foot = STEM
    slope = (width - foot) / 2 / CAP
    arm = slanted(DIAGONAL, slope)
    inner = (width / 2 - arm) / slope
    outline = polygon_outline((0, 0), (arm, 0), (width / 2, inner), (width - arm, 0), (width, 0),
                              ((width + foot) / 2, CAP), ((width - foot) / 2, CAP))
    return width, [outline], None, lambda y: width - slope * y


def letter_a(width=57.0):
    top = STEM + 2
    slope = (width - top) / 2 / CAP
    leg = slanted(DIAGONAL, slope)
    left = lambda y: leg + (CAP - y) * slope
    right = lambda y: width - leg - (CAP - y) * slope
    bar_top = CAP * 0.60
    bar_bottom = bar_top + BAR
    apex = CAP - (width / 2 - leg) / slope
    outer = polygon_outline(((width - top) / 2, 0), ((width + top) / 2, 0), (width, CAP),
                            (width - leg, CAP), (right(bar_bottom), bar_bottom),
                            (left(bar_bottom), bar_bottom), (leg, CAP), (0, CAP))
    counter = polygon_outline((width / 2, apex), (left(bar_top), bar_top), (right(bar_top), bar_top))
    return width, [outer, counter], lambda y: (width - top) / 2 - slope * y, None


def letter_r(width=51.0):
    bowl = CAP * 0.58                 # bottom of the bowl
    right = width - 3                 # the leg reaches further than the bowl
    outer_r = 21.0
    inner_r = outer_r - STEM
    leg_slope = 0.40
    leg = slanted(DIAGONAL, leg_slope)
    leg_right = lambda y: width - leg_slope * (CAP - y)
    leg_left = lambda y: width - leg - leg_slope * (CAP - y)

    outer = Outline((0, 0)).line((right - outer_r, 0))
    outer.corner((right - outer_r, outer_r), outer_r, (1, 0)).line((right, bowl - outer_r))
    # The bowl's lower corner stops where the leg's right edge meets it.
    k = QUARTER_CIRCLE * outer_r
    p0, p1, p2, p3 = ((right, bowl - outer_r), (right, bowl - outer_r + k),
                      (right - outer_r + k, bowl), (right - outer_r, bowl))

    def beyond_leg(t):
        x, y = split_cubic(p0, p1, p2, p3, t)[2]
        return x - leg_right(y)

    outer.cubic(*split_cubic(p0, p1, p2, p3, solve(beyond_leg, 0.0, 1.0)))
    outer.line((width, CAP), (width - leg, CAP), (leg_left(bowl), bowl), (STEM, bowl),
               (STEM, CAP), (0, CAP))

    inside = right - STEM
    counter = Outline((STEM, BAR)).line((STEM, bowl - BAR), (inside - inner_r, bowl - BAR))
    counter.corner((inside - inner_r, bowl - BAR - inner_r), inner_r, (1, 0))
    counter.line((inside, BAR + inner_r))
    counter.corner((inside - inner_r, BAR + inner_r), inner_r, (0, -1))
    return width, [outer, counter], None, None


def letter_n(width=52.0):
    top = STEM + 2
    run = width - STEM - top

    def thickness(low):
        # Where the diagonal leaves the left stem, chosen for an even stroke.
        slope = run / (CAP - low)
        return (top - STEM + slope * low) / (1 + slope * slope) ** 0.5 - DIAGONAL

    low = solve(thickness, 0.0, CAP / 2)
    return width, [polygon_outline((0, 0), (top, 0), (width - STEM, CAP - low), (width - STEM, 0),
                                   (width, 0), (width, CAP), (width - top, CAP), (STEM, low),
                                   (STEM, CAP), (0, CAP))], None, None


def letter_h(width=50.0):
    bar_top = (CAP - BAR) / 2 - 1
    bar_bottom = bar_top + BAR
    return width, [polygon_outline((0, 0), (STEM, 0), (STEM, bar_top), (width - STEM, bar_top),
                                   (width - STEM, 0), (width, 0), (width, CAP), (width - STEM, CAP),
                                   (width - STEM, bar_bottom), (STEM, bar_bottom), (STEM, CAP),
                                   (0, CAP))], None, None


def letter_o(width=56.0):
    outer_r = 24.0
    return width, [rounded_box(0, 0, width, CAP, outer_r, True),
                   rounded_box(STEM, BAR, width - STEM, CAP - BAR, outer_r - STEM, False)], None, None


def letter_l(width=41.0):
    return width, [polygon_outline((0, 0), (STEM, 0), (STEM, CAP - BAR), (width, CAP - BAR),
                                   (width, CAP), (0, CAP))], None, None


def letter_t(width=53.0):
    left = (width - STEM) / 2
    return width, [polygon_outline((0, 0), (width, 0), (width, BAR), (left + STEM, BAR),
                                   (left + STEM, CAP), (left, CAP), (left, BAR), (0, BAR))], None, None


LETTERS = [letter_v, letter_a, letter_r, letter_n, letter_h, letter_o, letter_l, letter_t]


def outlines():
    """All sub-paths of the logo in stored units."""
    result, counters = [], []
    x = 0.0
    previous_slant = None
    for make in LETTERS:
        width, parts, left_slant, right_slant = make()
        if previous_slant and left_slant:
            # Slanted neighbours (the V and the A) keep the gap across their slants.
            rows = [CAP * i / 64 for i in range(65)]
            x = max(previous_slant(y) - left_slant(y) for y in rows) + LETTER_GAP
        previous_slant = right_slant and (lambda y, x0=x, edge=right_slant: x0 + edge(y))
        shift = lambda p, dx=x: (p[0] + dx, p[1])
        for index, part in enumerate(parts):
            result.append(part.mapped(shift))
            counters.append(index > 0)
        x += width + LETTER_GAP

    # The rule with its two downturned ends, as one outline under all the letters.
    right = x - LETTER_GAP
    result.append(polygon_outline((0, RULE_TOP), (right, RULE_TOP), (right, DEPTH),
                                  (right - RULE, DEPTH), (right - RULE, RULE_TOP + RULE),
                                  (RULE, RULE_TOP + RULE), (RULE, DEPTH), (0, DEPTH)))
    counters.append(False)

    x0, y0, _, y1 = bounds(result)
    scale = HEIGHT / (y1 - y0)
    place = lambda p: (ORIGIN[0] + (p[0] - x0) * scale, ORIGIN[1] + (p[1] - y0) * scale)
    placed = [o.mapped(place) for o in result]
    for outline, is_counter in zip(placed, counters):
        assert (signed_area(outline.polygon()) < 0) == is_counter, "outline runs the wrong way"
    return placed


def path_stream(paths):
    """Serialises outlines as juce::Path::writePathToStream does."""
    out = bytearray(b"n")
    point = lambda p: struct.pack("<ff", *p)
    for outline in paths:
        out += b"m" + point(outline.start)
        for segment in outline.segments:
            out += segment[0].encode("ascii") + b"".join(point(p) for p in segment[1:])
        out += b"c"
    out += b"e"
    return bytes(out)


def bounds(paths):
    points = [p for o in paths for p in o.points()]
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)
