"""The release notes of both compressors, as the changelog window shows them."""

LINE_BREAK = "\r\n"

OSTREL_LINES = [
    "Varnholt Ostrel Compressor firmware changelog:",
    "",
    "* version 1.91 - 14/06/2021",
    "- Fixed meter freezing in long sessions",
    "- Sidechain filter kept after power off",
    "- Faster start-up",
    "",
    "* version 1.9 - 02/03/2021",
    "- New AUTO release mode",
    "- MIX control for parallel compression",
    "- Stereo link 0 to 100% in SETUP",
    "",
    "Presets are stored in a new format from version 1.9 on. Presets saved with an"
    " older version are converted the first time the unit starts after the update,"
    " so do not turn the power off before the display shows the main page again.",
    "",
    "* version 1.8 - 17/11/2020",
    "- Attack times below 1 ms",
    "- Knee selectable: HARD, MEDIUM or SOFT",
    "",
    "* version 1.7 - 05/08/2020",
    "- Meter shows input, output or gain reduction",
    "- No click when ENGAGE is switched",
    "- Brighter display",
]

TARVIK_LINES = [
    "Varnholt Tarvik Compressor firmware changelog:",
    "",
    "* version 1.81 (09/03/2021):",
    "- The SET knob no longer skips a step when turned quickly",
    "- Fixed a rare lock-up when ENGAGE and SET were pressed together outside the"
    " F/W UPDATE page; until now the unit needed a power cycle to recover from it",
    "",
    "* version 1.8 (21/10/2020):",
    "- F/W UPDATE page added to the SET menu, so a firmware update needs no service tool",
    "- Release time up to 5 s in the SLOW range",
    "",
    "* version 1.6 (28/04/2020):",
    "- Sidechain high-pass filter at 60, 90 or 150 Hz",
    "- Gain reduction LEDs follow the detector more closely at fast attack settings",
    "",
    "* version 1.2:",
    "- Output trim range widened to +/-12 dB",
    "",
    "* version 1.0:",
    "- First public release",
]


def encode(lines):
    """Joins the lines with CR LF, none after the last, as ASCII."""
    return LINE_BREAK.join(lines).encode("ascii")


def measure(text):
    lines = text.decode("ascii").split(LINE_BREAK)
    return {"size": len(text), "lines": len(lines), "longest": max(len(l) for l in lines)}
