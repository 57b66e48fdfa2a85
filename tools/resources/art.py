"""The wizard's background and the application icon, painted in code.

Both are painted into float planes and quantised once at the end. The grain comes from
the seeded byte source, so the pictures come out the same on every run.
"""

import math

import raster
from seeded import SeededBytes

BACKGROUND_SIZE = (600, 400)
ICON_SIZE = 256

# Brushed dark steel, slightly cool, so that white text and the 60 % black panel of
# the wizard both read on it and the 0xff333333 buttons still stand out at the bottom.
STEEL_TOP = (47.0, 49.0, 54.0)
STEEL_BOTTOM = (25.0, 26.0, 29.0)
BRUSH_LENGTH = 64
BRUSH_DEPTH = 2.6            # standard deviation of the streaks, in levels
# Per-pixel grain, in levels. It also sets how well the picture compresses: this much
# brings the PNG just under the catalogue's file size, so the writer pads very little.
GRAIN_DEPTH = 0.48
SCREW_RADIUS = 6.5
SCREW_INSET = 17


def clamp_byte(value):
    return 0 if value < 0 else 255 if value > 255 else int(value + 0.5)


def to_rgba(red, green, blue, alpha):
    out = bytearray(len(red) * 4)
    out[0::4] = bytes(clamp_byte(v) for v in red)
    out[1::4] = bytes(clamp_byte(v) for v in green)
    out[2::4] = bytes(clamp_byte(v) for v in blue)
    out[3::4] = bytes(clamp_byte(v) for v in alpha)
    return bytes(out)


def streaks(width, height, rng):
    """Horizontal brushing: noise averaged along each row, normalised to unit spread."""
    field = []
    pad = BRUSH_LENGTH
    for _ in range(height):
        noise = [b - 127.5 for b in rng.take(width + 2 * pad)]
        sums = [0.0]
        for v in noise:
            sums.append(sums[-1] + v)
        row = [(sums[x + 2 * pad] - sums[x]) / (2 * pad) for x in range(width)]
        field.append(row)
    # Neighbouring rows share part of their scratches, as a real brush leaves them.
    blended = [[(field[max(y - 1, 0)][x] + 2 * field[y][x] + field[min(y + 1, height - 1)][x]) / 4
                for x in range(width)] for y in range(height)]
    flat = [v for row in blended for v in row]
    spread = math.sqrt(sum(v * v for v in flat) / len(flat))
    return [v / spread for v in flat]


def screw(luma, width, cx, cy):
    """A countersunk cross-head screw, lit from the top left."""
    r = SCREW_RADIUS
    for y in range(int(cy - r - 3), int(cy + r + 4)):
        for x in range(int(cx - r - 3), int(cx + r + 4)):
            dx, dy = x + 0.5 - cx, y + 0.5 - cy
            d = math.hypot(dx, dy)
            i = y * width + x
            light = (-dx - dy) / (d * math.sqrt(2)) if d > 0 else 0.0
            # The countersink: a thin rim, bright where it faces the light.
            rim = max(0.0, 1.0 - abs(d - r - 0.8) / 1.0)
            inside = max(0.0, min(1.0, r - d + 0.5))
            head = 44.0 + 14.0 * (-dx - dy) / (2 * r) - 6.0 * (d / r) ** 2
            value = luma[i] * (1 - inside) + head * inside
            value += rim * (-10.0 + 8.0 * light)
            # The cross: two slots about a pixel wide.
            across = min(abs(dx), abs(dy))
            slot = max(0.0, min(1.0, 1.1 - across))
            if d < r - 1.5:
                value -= 24.0 * slot
            luma[i] = value


def background():
    width, height = BACKGROUND_SIZE
    rng = SeededBytes("background")
    brush = streaks(width, height, rng)
    grain = rng.take(width * height)
    luma = [0.0] * (width * height)
    tint = [c / STEEL_TOP[1] for c in STEEL_TOP]
    for y in range(height):
        t = y / (height - 1)
        base = STEEL_TOP[1] + (STEEL_BOTTOM[1] - STEEL_TOP[1]) * (t ** 0.8)
        for x in range(width):
            dx, dy = (x - width / 2) / (width / 2), (y - height * 0.42) / (height / 2)
            vignette = 1.0 - 0.34 * min(1.0, (dx * dx * 0.8 + dy * dy) ** 1.3)
            # A soft sheen behind the logo lifts the top without a visible spot.
            sheen = 9.0 * math.exp(-((x - width / 2) / 230.0) ** 2 - ((y - 70) / 85.0) ** 2)
            i = y * width + x
            value = base * vignette + sheen
            value += BRUSH_DEPTH * brush[i] + GRAIN_DEPTH * (grain[i] / 127.5 - 1.0)
            luma[i] = value

    bevel(luma, width, height)
    for cx in (SCREW_INSET, width - SCREW_INSET):
        for cy in (SCREW_INSET, height - SCREW_INSET):
            screw(luma, width, cx, cy)

    red = [v * tint[0] for v in luma]
    green = luma
    blue = [v * tint[2] for v in luma]
    return to_rgba(red, green, blue, [255.0] * len(luma))


def bevel(luma, width, height):
    """Machined edges: a bright top edge, a darker bottom, and an engraved frame."""
    for x in range(width):
        luma[x] += 22.0
        luma[width + x] += 8.0
        luma[(height - 1) * width + x] -= 12.0
    for y in range(height):
        luma[y * width] += 10.0
        luma[y * width + width - 1] -= 8.0
    inset = 7
    for x in range(inset, width - inset):
        luma[inset * width + x] -= 9.0
        luma[(inset + 1) * width + x] += 5.0
        luma[(height - inset - 1) * width + x] -= 9.0
        luma[(height - inset) * width + x] += 5.0
    for y in range(inset, height - inset):
        luma[y * width + inset] -= 9.0
        luma[y * width + inset + 1] += 5.0
        luma[y * width + width - inset - 1] -= 9.0
        luma[y * width + width - inset] += 5.0


# The icon: a bold V, cut like the logo's, over a gain-reduction meter on a dark
# rounded plate. At 16 x 16 the V keeps strokes over two pixels wide.
ICON_PLATE_INSET = 8
ICON_PLATE_RADIUS = 46
ICON_V = (44.0, 30.0, 212.0, 176.0)          # left, top, right, bottom of the V
ICON_V_STROKE = 40.0
ICON_METER = (58.0, 194.0, 198.0, 214.0)     # left, top, right, bottom of the meter
ICON_METER_SEGMENTS = 5
ICON_METER_LIT = 3
AMBER = (255.0, 158.0, 32.0)
AMBER_DIM = (92.0, 64.0, 34.0)
ICON_SHADOW_DROP = 7
ICON_SHADOW_BLUR = 3


def rounded_square_coverage(size, inset, radius):
    """Coverage of a rounded square, exact enough at its anti-aliased edge."""
    rows = []
    lo, hi = inset, size - inset
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            cx = min(max(px, lo + radius), hi - radius)
            cy = min(max(py, lo + radius), hi - radius)
            d = math.hypot(px - cx, py - cy) - radius
            row.append(max(0.0, min(1.0, 0.5 - d)))
        rows.append(row)
    return rows


def icon_v_polygon():
    left, top, right, bottom = ICON_V
    width, height = right - left, bottom - top
    foot = ICON_V_STROKE * 0.95
    slope = (width - foot) / 2 / height
    arm = ICON_V_STROKE * (1 + slope * slope) ** 0.5
    inner = (width / 2 - arm) / slope
    points = [(0, 0), (arm, 0), (width / 2, inner), (width - arm, 0), (width, 0),
              ((width + foot) / 2, height), ((width - foot) / 2, height)]
    return [(left + x, top + y) for x, y in points]


def box_blur(rows, radius):
    """Two passes of a box blur along rows and columns: close to a Gaussian."""
    def blur_line(line):
        n = len(line)
        sums = [0.0]
        for v in line:
            sums.append(sums[-1] + v)
        return [(sums[min(n, i + radius + 1)] - sums[max(0, i - radius)]) / (2 * radius + 1)
                for i in range(n)]

    for _ in range(2):
        rows = [blur_line(r) for r in rows]
        columns = [blur_line(list(c)) for c in zip(*rows)]
        rows = [list(r) for r in zip(*columns)]
    return rows


def icon():
    size = ICON_SIZE
    plate = rounded_square_coverage(size, ICON_PLATE_INSET, ICON_PLATE_RADIUS)
    inner = rounded_square_coverage(size, ICON_PLATE_INSET + 3, ICON_PLATE_RADIUS - 3)
    v_shape = raster.coverage(size, size, [icon_v_polygon()])
    shadow = box_blur([[0.0] * size] * ICON_SHADOW_DROP + v_shape[:-ICON_SHADOW_DROP],
                      ICON_SHADOW_BLUR)

    red, green, blue, alpha = ([0.0] * (size * size) for _ in range(4))
    left, top, right, bottom = ICON_METER
    step = (right - left) / ICON_METER_SEGMENTS
    gap = 6.0
    for y in range(size):
        t = y / (size - 1)
        for x in range(size):
            i = y * size + x
            a = plate[y][x]
            if a <= 0:
                continue
            # Plate: steel darkening downwards, the V's shadow, a lit rim at the top and
            # a dark rim below.
            value = (66.0 - 30.0 * t) * (1.0 - 0.55 * shadow[y][x])
            rim = a - inner[y][x]
            value += rim * (38.0 if y < size / 2 else -14.0) * (1.0 - t)
            colour = [value * 0.96, value, value * 1.08]

            # Meter segments: lit amber on the left, dim on the right.
            mx, my = x + 0.5, y + 0.5
            if left <= mx < right and top <= my < bottom:
                segment = int((mx - left) / step)
                within = mx - left - segment * step
                if within < step - gap:
                    lamp = AMBER if segment < ICON_METER_LIT else AMBER_DIM
                    edge = min(1.0, within, step - gap - within, my - top, bottom - my)
                    colour = [c + (l - c) * edge for c, l in zip(colour, lamp)]

            cover = v_shape[y][x]
            white = 250.0 - 26.0 * t
            colour = [c + (white - c) * cover for c in colour]
            red[i], green[i], blue[i] = colour
            alpha[i] = 255.0 * a
    return to_rgba(red, green, blue, alpha)
