"""Anti-aliased filling of outlines with the non-zero winding rule.

Outlines are lists of closed polygons (lists of (x, y) points, y downwards). Curves are
flattened by the caller. Coverage is exact along each scan line and sampled SUBROWS
times per pixel row.
"""

SUBROWS = 5


def coverage(width, height, polygons, subrows=SUBROWS):
    """Returns a list of `height` rows of `width` floats in [0, 1]."""
    edges = []
    for polygon in polygons:
        for (x0, y0), (x1, y1) in zip(polygon, polygon[1:] + polygon[:1]):
            if y0 == y1:
                continue
            direction = 1 if y1 > y0 else -1
            if y0 > y1:
                x0, y0, x1, y1 = x1, y1, x0, y0
            edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), direction))

    rows = [[0.0] * width for _ in range(height)]
    weight = 1.0 / subrows
    for y in range(height):
        row = rows[y]
        band = [e for e in edges if e[0] < y + 1 and e[1] > y]
        if not band:
            continue
        for s in range(subrows):
            sample_y = y + (s + 0.5) / subrows
            crossings = sorted((x0 + (sample_y - y0) * slope, direction)
                               for y0, y1, x0, slope, direction in band
                               if y0 <= sample_y < y1)
            winding = 0
            for (x, direction), following in zip(crossings, crossings[1:] + [None]):
                winding += direction
                if winding != 0 and following is not None:
                    add_span(row, x, following[0], weight)
    return [[min(1.0, v) for v in row] for row in rows]


def add_span(row, left, right, weight):
    """Adds `weight` times the covered fraction of each pixel between left and right."""
    width = len(row)
    left, right = max(0.0, left), min(float(width), right)
    if right <= left:
        return
    first, last = int(left), min(int(right), width - 1)
    if first == last:
        row[first] += (right - left) * weight
        return
    row[first] += (first + 1 - left) * weight
    for x in range(first + 1, last):
        row[x] += weight
    if last < width:
        row[last] += (right - last) * weight


def flatten_cubic(p0, p1, p2, p3, steps=16):
    """Points of a cubic Bezier after p0, up to and including p3."""
    points = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        points.append((u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
                       u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1]))
    return points
