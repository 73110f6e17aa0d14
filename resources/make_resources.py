#!/usr/bin/python3
"""Regenerates every picture and sound under resources/art, resources/icons and
resources/sounds.

Needs Debian's python3-pil and fonts-liberation (run with /usr/bin/python3 so that
Debian's Pillow is found). Everything is drawn and synthesized here; the output is
deterministic, so running it again gives the same files.

    /usr/bin/python3 resources/make_resources.py
"""

import math
import os
import random
import struct
import wave

from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
ART = os.path.join(HERE, "art")
SOUNDS = os.path.join(HERE, "sounds")
ICONS = os.path.join(HERE, "icons")
FONT_DIR = "/usr/share/fonts/truetype/liberation"

SS = 4  # supersampling factor: shapes are drawn 4x larger, then box-filtered down


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def mix(a, b, t):
    """Colour between a and b, t in 0..1."""
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


class Canvas:
    """An RGB(A) picture drawn at SS times its final size, in final-pixel coordinates."""

    def __init__(self, w, h, bg, mode="RGB"):
        self.w, self.h = w, h
        self.img = Image.new(mode, (w * SS, h * SS), bg)
        self.d = ImageDraw.Draw(self.img)

    @staticmethod
    def box(x0, y0, x1, y1):
        # x1, y1 are exclusive edges in final pixels.
        return [round(x0 * SS), round(y0 * SS), round(x1 * SS) - 1, round(y1 * SS) - 1]

    def rect(self, x0, y0, x1, y1, fill, r=0):
        if r:
            self.d.rounded_rectangle(self.box(x0, y0, x1, y1), radius=round(r * SS), fill=fill)
        else:
            self.d.rectangle(self.box(x0, y0, x1, y1), fill=fill)

    def vgrad(self, x0, y0, x1, y1, top, bottom, r=0):
        """A vertical gradient inside a (rounded) rectangle."""
        h = round((y1 - y0) * SS)
        w = round((x1 - x0) * SS)
        grad = Image.new(self.img.mode, (w, h))
        gd = ImageDraw.Draw(grad)
        for i in range(h):
            gd.line([(0, i), (w, i)], fill=mix(top, bottom, i / max(1, h - 1)))
        mask = Image.new("L", (w, h), 0)
        ImageDraw.Draw(mask).rounded_rectangle([0, 0, w - 1, h - 1], radius=round(r * SS), fill=255)
        self.img.paste(grad, (round(x0 * SS), round(y0 * SS)), mask)

    def poly(self, pts, fill, outline=None):
        self.d.polygon([(x * SS, y * SS) for x, y in pts], fill=fill, outline=outline)

    def line(self, pts, fill, width=1.0):
        self.d.line([(x * SS, y * SS) for x, y in pts], fill=fill, width=max(1, round(width * SS)))

    def ellipse(self, x0, y0, x1, y1, fill):
        self.d.ellipse(self.box(x0, y0, x1, y1), fill=fill)

    def text(self, x, y, s, fnt_name, size, fill, anchor="la"):
        self.d.text((x * SS, y * SS), s, font=font(fnt_name, round(size * SS)), fill=fill,
                    anchor=anchor)

    def bevel(self, x0, y0, x1, y1, light, dark, r=0):
        """A raised edge: light top-left, dark bottom-right, one final pixel wide."""
        self.rect(x0, y0, x1, y1, dark, r)
        self.rect(x0, y0, x1 - 1, y1 - 1, light, r)

    def final(self):
        return self.img.resize((self.w, self.h), Image.BOX)


def save_jpeg(img, name):
    # Baseline JFIF, three components, no chroma subsampling so the small LEDs stay crisp.
    img.convert("RGB").save(os.path.join(ART, name), "JPEG", quality=95, subsampling=0,
                            progressive=False, optimize=False)


def save_bmp24(img, name):
    """A Windows BMP, 24 bits, bottom-up, uncompressed, with the two bytes of trailing
    padding that many Windows tools write (35,384 bytes for 128 x 92)."""
    img = img.convert("RGB")
    w, h = img.size
    row_bytes = (w * 3 + 3) & ~3
    rows = []
    px = img.load()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b = px[x, y]
            row += bytes((b, g, r))
        row += bytes(row_bytes - len(row))
        rows.append(bytes(row))
    pixels = b"".join(rows) + b"\0\0"
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    with open(os.path.join(ART, name), "wb") as f:
        f.write(header + info + pixels)


# ---------------------------------------------------------------------------------------
# The drive front, 237 x 68. Fixed places (they match the panel's widgets):
#   drive number label 14,18; slot = insert area 40,18 158x16; disk label text 63,18 108x12;
#   push-button = eject area 59,42 16x11; LED 110,45 8x4; the face picture covers 37,15 162x39.

BEZEL_TOP = (216, 212, 201)
BEZEL_BOTTOM = (186, 181, 168)
BEZEL_EDGE = (92, 88, 80)
HILITE = (238, 235, 227)
SHADE = (140, 135, 124)
LED_OFF = (58, 40, 34)


def draw_drive(loaded):
    c = Canvas(237, 68, BEZEL_EDGE)
    # Bezel body with a soft top light and a raised rim.
    c.rect(0, 0, 237, 68, BEZEL_EDGE)
    c.bevel(1, 1, 236, 67, HILITE, SHADE)
    c.vgrad(2, 2, 235, 66, BEZEL_TOP, BEZEL_BOTTOM)

    # Number plate on the left, slightly recessed.
    c.bevel(7, 12, 35, 50, SHADE, HILITE, r=2)
    c.vgrad(8, 13, 34, 49, (198, 194, 183), (206, 202, 191), r=2)

    # Door recess around the slot.
    c.bevel(38, 15, 200, 37, SHADE, HILITE, r=3)
    c.vgrad(39, 16, 199, 36, (176, 171, 159), (196, 191, 180), r=3)

    # The slot itself: a dark opening with shading deeper at the top.
    c.rect(41, 18, 197, 34, (40, 38, 36), r=2)
    c.vgrad(42, 19, 196, 33, (8, 8, 8), (34, 33, 31), r=1.5)
    if loaded:
        # A disk jacket sticking out of the slot with its paper label facing out.
        c.vgrad(44, 19, 194, 34, (52, 52, 56), (24, 24, 27), r=1)
        c.line([(44, 19.5), (194, 19.5)], (86, 86, 92), 0.6)
        c.rect(59, 18, 176, 31, (120, 116, 104), r=1)       # label shadow rim
        c.vgrad(59, 18, 176, 30.5, (250, 248, 236), (232, 228, 212), r=1)
        # The label's printed rule lines, just outside where the name is written.
        for x in (61, 173.5):
            c.line([(x, 20), (x, 29)], (205, 120, 110), 0.5)
        # Write-protect notch on the jacket's right edge and the index cut-out.
        c.rect(182, 19, 188, 23, (10, 10, 10))
        c.ellipse(49, 24, 53, 28, (12, 12, 12))
    else:
        # The closed inner flap seen through the empty slot.
        c.line([(46, 26.5), (192, 26.5)], (58, 56, 53), 0.8)
        c.line([(46, 27.3), (192, 27.3)], (22, 21, 20), 0.6)

    # The lower face: a seam line, the push-button and the LED window.
    c.line([(38, 39.5), (200, 39.5)], (172, 167, 155), 0.6)
    c.rect(58, 41, 76, 54, (110, 106, 97), r=2)            # button well
    c.bevel(59, 42, 75, 53, (232, 229, 220), (128, 123, 112), r=1.5)
    c.vgrad(60, 43, 74, 52, (214, 210, 199), (188, 183, 171), r=1)
    for y in (45.5, 47.5, 49.5):
        c.line([(63, y), (71, y)], (160, 155, 144), 0.5)
    c.rect(109, 44, 119, 50, (96, 92, 84))                 # LED bezel
    c.rect(110, 45, 118, 49, LED_OFF)
    c.rect(110, 45, 118, 46, (80, 58, 50))

    # Right-hand grip grooves and a small capacity badge.
    for i in range(7):
        y = 17 + i * 3.4
        c.line([(206, y), (229, y)], (160, 155, 143), 0.7)
        c.line([(206, y + 0.8), (229, y + 0.8)], (228, 225, 216), 0.5)
    c.text(217.5, 50, "DS/DD", "LiberationSans-Bold.ttf", 7, (96, 92, 84), anchor="mm")
    c.text(217.5, 58, "5\u00bc\u2033", "LiberationSans-Bold.ttf", 7, (96, 92, 84), anchor="mm")
    return c.final()


def led(colour, glow):
    c = Canvas(8, 4, colour)
    c.vgrad(0, 0, 8, 4, glow, colour)
    c.rect(2, 0.5, 6, 1.5, mix(glow, (255, 255, 255), 0.6), r=0.5)
    return c.final()


def make_drive_art():
    empty = draw_drive(False)
    loaded = draw_drive(True)
    save_jpeg(empty, "DRIVE.jpg")
    save_jpeg(loaded.crop((37, 15, 37 + 162, 15 + 39)), "DRIVEFACE.jpg")
    save_jpeg(led((20, 150, 40), (150, 255, 140)), "GREENLED.jpg")
    save_jpeg(led((170, 20, 16), (255, 140, 110)), "REDLED.jpg")


# ---------------------------------------------------------------------------------------
# The three Color Computer models, 128 x 92 on white, drawn in a simple oblique view.

WHITE = (255, 255, 255)


class Oblique:
    """Maps (x right, y back, z up) in model units onto the canvas."""

    def __init__(self, ox, oy, scale, kx=0.3, ky=0.55):
        self.ox, self.oy, self.s, self.kx, self.ky = ox, oy, scale, kx, ky

    def p(self, x, y, z):
        return (self.ox + (x + y * self.kx) * self.s, self.oy - (y * self.ky + z) * self.s)


def quad(c, tp, x0, y0, x1, y1, fill):
    c.poly([tp(x0, y0), tp(x1, y0), tp(x1, y1), tp(x0, y1)], fill)


def draw_computer(c, o, m):
    """m: dict with the case size and colours of one model."""
    W, D, H, front_h = m["W"], m["D"], m["H"], m["front_h"]
    # Soft shadow on the table.
    shadow = Image.new("L", c.img.size, 0)
    pts = [o.p(0, -2, 0), o.p(W + 3, -2, 0), o.p(W + 3, D, 0), o.p(0, D, 0)]
    ImageDraw.Draw(shadow).polygon([(x * SS, y * SS) for x, y in pts], fill=90)
    shadow = shadow.filter(ImageFilter.GaussianBlur(2.5 * SS))
    c.img.paste((160, 160, 160), (0, 0), shadow)

    # The case is a wedge: low at the front, higher at the back.
    def ztop(y):
        return front_h + (H - front_h) * (y / D)

    def tp(x, y, dz=0.0):
        return o.p(x, y, ztop(y) + dz)

    case, front, side = m["case"], m["case_front"], m["case_side"]
    c.poly([o.p(W, 0, 0), o.p(W, D, 0), o.p(W, D, ztop(D)), o.p(W, 0, ztop(0))], side)
    c.poly([o.p(0, 0, 0), o.p(W, 0, 0), o.p(W, 0, ztop(0)), o.p(0, 0, ztop(0))], front)
    c.poly([tp(0, 0), tp(W, 0), tp(W, D), tp(0, D)], case)
    c.line([tp(0, 0), tp(W, 0)], m["edge"], 0.5)
    c.line([tp(W, 0), tp(W, D)], m["edge"], 0.4)
    # A parting line along the front and the side: the case halves.
    c.line([o.p(0, 0, front_h * 0.45), o.p(W, 0, front_h * 0.45)], m["seam"], 0.35)
    c.line([o.p(W, 0, front_h * 0.45), o.p(W, D, front_h * 0.45)], m["seam"], 0.35)

    # Keyboard well, then the keys with a darker front face each.
    kx0, ky0, kx1, ky1 = m["kb"]
    quad(c, tp, kx0, ky0, kx1, ky1, m["kb_well"])
    rows, cols = 4, 13
    pad = 1.0
    rh = (ky1 - ky0 - pad) / (rows + 1)
    kw = (kx1 - kx0 - pad) / cols
    key, key_face = m["key"], m["key_face"]

    def keycap(x0, x1, y0, y1, colour):
        face = mix(colour, (0, 0, 0), 0.35)
        quad(c, tp, x0, y0, x1, y0 + 0.9, face)
        quad(c, tp, x0 + 0.2, y0 + 0.9, x1 - 0.2, y1, colour)

    for r in range(rows):
        y1 = ky1 - pad - r * rh
        y0 = y1 - rh + pad
        off = (0, 0.35, 0.6, 0.9)[r] * kw
        for k in range(cols):
            x0 = kx0 + pad + off + k * kw
            x1 = x0 + kw - pad
            if x1 > kx1 - pad + 0.01:
                continue
            keycap(x0, x1, y0, y1, m.get("special_keys", {}).get((r, k), key))
    y0, y1 = ky0 + pad, ky0 + rh
    keycap(kx0 + pad + 3 * kw, kx0 + 10 * kw - pad, y0, y1, key)      # space bar
    for k in (0, 1, 11, 12):                                           # arrows, shift keys
        x0 = kx0 + pad + k * kw
        keycap(x0, x0 + kw - pad, y0, y1, m.get("special_keys", {}).get((4, k), key))

    # Rear panel: vents and the model's badge.
    for i in range(m["vents"]):
        vx = m["vent_x"] + i * 2.4
        quad(c, tp, vx, D - 7, vx + 1.2, D - 2, m["vent"])
    bx0, by0, bx1, by1 = m["badge"]
    quad(c, tp, bx0, by0, bx1, by1, m["badge_colour"])
    x = bx0 + 1.2
    for col in m.get("stripes", []):
        quad(c, tp, x, by0 + 1, x + 2.4, by1 - 1, col)
        x += 2.6
    if "badge_text" in m:
        cx, cy = tp((bx0 + bx1) / 2 + m.get("text_dx", 0), (by0 + by1) / 2)
        c.text(cx, cy + 0.3, m["badge_text"], "LiberationSans-Bold.ttf", m["text_size"],
               m["badge_text_colour"], anchor="mm")
    # Power light on the top, right of the keyboard.
    px, py = m["power"]
    lx, ly = tp(px, py)
    c.ellipse(lx - 0.9, ly - 0.7, lx + 0.9, ly + 0.7, (230, 30, 30))

    # Cartridge port on the right side with a program pak plugged in.
    cy0, cy1 = D * 0.35, D * 0.75
    z0, z1 = front_h * 0.2, front_h * 0.2 + 4
    cart = m["cart"]
    c.poly([o.p(W, cy0, z1), o.p(W + 8, cy0, z1), o.p(W + 8, cy1, z1), o.p(W, cy1, z1)],
           mix(cart, WHITE, 0.2))
    c.poly([o.p(W, cy0, z0), o.p(W + 8, cy0, z0), o.p(W + 8, cy0, z1), o.p(W, cy0, z1)],
           mix(cart, (0, 0, 0), 0.2))
    c.poly([o.p(W + 8, cy0, z0), o.p(W + 8, cy1, z0), o.p(W + 8, cy1, z1), o.p(W + 8, cy0, z1)],
           cart)
    c.line([o.p(W + 2, cy0 + 2, z1), o.p(W + 6, cy0 + 2, z1)], mix(cart, WHITE, 0.45), 0.4)


MODELS = {
    # CoCo 1: a big silver-grey wedge with a black keyboard surround and dark keys.
    "COCO1": dict(
        W=86, D=64, H=15, front_h=7,
        case=(198, 200, 204), case_front=(150, 152, 158), case_side=(170, 172, 178),
        edge=(228, 230, 234), seam=(126, 128, 134),
        kb=(5, 3, 81, 35), kb_well=(30, 30, 34), key=(70, 70, 76), key_face=(40, 40, 44),
        special_keys={(3, 12): (160, 44, 40), (4, 0): (96, 96, 104), (4, 1): (96, 96, 104)},
        vents=16, vent_x=6, vent=(122, 124, 130),
        badge=(50, 46, 82, 56), badge_colour=(36, 36, 40),
        badge_text="COLOR", badge_text_colour=(214, 214, 220), text_size=5.2,
        power=(78, 40), cart=(56, 56, 62),
    ),
    # CoCo 2: a smaller cream-white case with a black keyboard.
    "COCO2": dict(
        W=74, D=50, H=12, front_h=6,
        case=(238, 236, 228), case_front=(196, 193, 182), case_side=(216, 213, 203),
        edge=(252, 251, 246), seam=(176, 173, 162),
        kb=(4, 3, 70, 31), kb_well=(96, 94, 90), key=(44, 44, 48), key_face=(20, 20, 22),
        special_keys={(3, 12): (160, 44, 40)},
        vents=11, vent_x=5, vent=(184, 181, 170),
        badge=(36, 36, 64, 45), badge_colour=(44, 44, 48),
        badge_text="COLOR 2", badge_text_colour=(236, 234, 226), text_size=4.6,
        power=(68, 40), cart=(64, 64, 70),
    ),
    # CoCo 3: white case, light grey keys, blue function keys and the rainbow badge.
    "COCO3": dict(
        W=78, D=54, H=12, front_h=6,
        case=(244, 244, 242), case_front=(200, 200, 198), case_side=(222, 222, 220),
        edge=(253, 253, 253), seam=(180, 180, 178),
        kb=(4, 3, 74, 33), kb_well=(138, 140, 146), key=(206, 208, 214),
        key_face=(150, 152, 158),
        special_keys={(3, 0): (126, 130, 140), (3, 12): (126, 130, 140), (2, 0): (126, 130, 140),
                      (0, 10): (70, 120, 200), (0, 11): (70, 120, 200),
                      (4, 0): (126, 130, 140), (4, 12): (126, 130, 140)},
        vents=10, vent_x=5, vent=(196, 196, 194),
        badge=(34, 40, 68, 49), badge_colour=(56, 58, 64),
        stripes=[(226, 48, 40), (244, 150, 30), (240, 214, 40), (60, 170, 70), (50, 110, 200)],
        badge_text="3", badge_text_colour=(245, 245, 245), text_size=7, text_dx=9,
        power=(72, 44), cart=(60, 60, 66),
    ),
}


def make_machines():
    for name, m in MODELS.items():
        # Fit the model (with its cartridge) into the picture, centred, with a margin.
        probe = Oblique(0, 0, 1)
        corners = [probe.p(x, y, z) for x in (0, m["W"] + 8) for y in (-2, m["D"])
                   for z in (0, m["H"])]
        xs, ys = [p[0] for p in corners], [p[1] for p in corners]
        scale = min((128 - 8) / (max(xs) - min(xs)), (92 - 10) / (max(ys) - min(ys)))
        ox = (128 - (max(xs) - min(xs)) * scale) / 2 - min(xs) * scale
        oy = (92 - (max(ys) - min(ys)) * scale) / 2 - min(ys) * scale
        if name != "COCO1":
            # The later models are smaller: draw them at the CoCo 1's scale.
            scale = MODEL_SCALE
            w = (max(xs) - min(xs)) * scale
            h = (max(ys) - min(ys)) * scale
            ox = (128 - w) / 2 - min(xs) * scale
            oy = (92 - h) / 2 - min(ys) * scale
        else:
            globals()["MODEL_SCALE"] = scale
        c = Canvas(128, 92, WHITE)
        draw_computer(c, Oblique(ox, oy, scale), m)
        img = c.final()
        # The bottom-left pixel is the transparent colour: keep it pure white.
        img.putpixel((0, 91), WHITE)
        save_bmp24(img, name + ".bmp")


# ---------------------------------------------------------------------------------------
# Logo 365 x 97 and window icon 32 x 32.

def draw_floppy(c, x, y, s, jacket=(30, 32, 38), label=(246, 244, 232), accent=(214, 60, 50),
                notch=(22, 36, 70)):
    """A 5 1/4-inch diskette of side s at x, y."""
    c.rect(x, y, x + s, y + s, jacket, r=s * 0.05)
    c.rect(x + s * 0.08, y + s * 0.06, x + s * 0.92, y + s * 0.3, label, r=s * 0.02)
    c.rect(x + s * 0.08, y + s * 0.06, x + s * 0.92, y + s * 0.1, accent, r=s * 0.02)
    cx, cy = x + s * 0.5, y + s * 0.58
    c.ellipse(cx - s * 0.17, cy - s * 0.17, cx + s * 0.17, cy + s * 0.17, (14, 14, 16))
    c.ellipse(cx - s * 0.1, cy - s * 0.1, cx + s * 0.1, cy + s * 0.1, (120, 100, 70))
    c.ellipse(cx - s * 0.06, cy - s * 0.06, cx + s * 0.06, cy + s * 0.06, WHITE)
    c.rect(cx - s * 0.05, y + s * 0.8, cx + s * 0.05, y + s * 0.97, (14, 14, 16), r=s * 0.04)
    c.ellipse(x + s * 0.2, cy - s * 0.035, x + s * 0.27, cy + s * 0.035, (14, 14, 16))
    c.rect(x + s * 0.97, y + s * 0.18, x + s, y + s * 0.28, notch)   # write-protect notch


def make_logo():
    c = Canvas(365, 97, (18, 30, 58))
    c.vgrad(0, 0, 365, 97, (30, 50, 94), (10, 18, 38))
    # Colour stripes sweeping along the bottom.
    stripes = [(226, 48, 40), (244, 150, 30), (240, 214, 40), (60, 170, 70), (50, 110, 200)]
    for i, col in enumerate(stripes):
        y = 84 + i * 2.6
        c.poly([(0, y), (365, y - 12), (365, y - 9.8), (0, y + 2.2)], col)
    # Three diskettes fanned out on the left, each with a thin light rim.
    for i, (dx, dy) in enumerate(((8, 22), (20, 16), (32, 10))):
        c.rect(dx - 1, dy - 1, dx + 49, dy + 49, (120, 140, 180), r=3)
        draw_floppy(c, dx, dy, 48, accent=stripes[i * 2])
    title = font("LiberationSans-Bold.ttf", 44)
    second = font("LiberationSans-Regular.ttf", 34)
    x, base = 96, 60
    c.text(x + 2, base + 2, "Halvex", "LiberationSans-Bold.ttf", 44, (0, 0, 0), anchor="ls")
    c.text(x, base, "Halvex", "LiberationSans-Bold.ttf", 44, (250, 250, 252), anchor="ls")
    x2 = x + title.getlength("Halvex ") - second.getlength(" ") * 0.3
    c.text(x2, base, "Server", "LiberationSans-Regular.ttf", 34, (244, 190, 70), anchor="ls")
    assert x2 + second.getlength("Server") < 360, "logo title too wide"
    save_jpeg(c.final(), "LOGO.jpg")


ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)  # the desktop's hicolor sizes


ICON_JACKET = (34, 40, 60, 255)
ICON_LABEL = (250, 248, 236, 255)
ICON_ACCENT = (214, 60, 50, 255)
ICON_HOLE = (14, 14, 16, 255)
ICON_HUB = (120, 100, 70, 255)


def draw_icon(size):
    """The program's icon: a diskette with an "H" on its label, drawn for size x size
    pixels. The drawing scales with the size; below 32 pixels the letter would be a
    smudge and fractional edges a blur, so draw_small_icon places every part on whole
    pixels and leaves the label plain."""
    if size < 32:
        return draw_small_icon(size)
    k = size / 32
    edge = round(k)  # a whole-pixel margin keeps the jacket's outline crisp
    c = Canvas(size, size, (0, 0, 0, 0), mode="RGBA")
    draw_floppy(c, edge, edge, size - 2 * edge, jacket=ICON_JACKET, label=ICON_LABEL,
                accent=ICON_ACCENT, notch=(0, 0, 0, 0))
    c.text(16 * k, 5.6 * k, "H", "LiberationSans-Bold.ttf", 8 * k, (30, 60, 140, 255),
           anchor="mm")
    return c.final()


def draw_small_icon(size):
    """The diskette of draw_icon for 16 and 24 pixels, every edge on a pixel boundary."""
    s = size - 2                       # the jacket, one pixel in from each side
    c = Canvas(size, size, (0, 0, 0, 0), mode="RGBA")
    c.rect(1, 1, 1 + s, 1 + s, ICON_JACKET, r=0.75)
    lx0, lx1 = 1 + round(s * 0.08), 1 + s - round(s * 0.08)
    ly0, ly1 = 2, 1 + round(s * 0.3)
    c.rect(lx0, ly0, lx1, ly1, ICON_LABEL)
    c.rect(lx0, ly0, lx1, ly0 + 1, ICON_ACCENT)
    cx = size / 2
    cy = 1 + round(s * 0.58)
    ring = round(s * 0.17 * 2) // 2 * 2 / 2      # an even diameter centres on cx
    hub = max(1, round(s * 0.1))
    c.ellipse(cx - ring, cy - ring, cx + ring, cy + ring, ICON_HOLE)
    c.ellipse(cx - hub, cy - hub, cx + hub, cy + hub, ICON_HUB)
    if size >= 24:
        c.ellipse(cx - 1, cy - 1, cx + 1, cy + 1, (255, 255, 255, 255))
        c.rect(1 + s - 1, 1 + round(s * 0.18), 1 + s, 1 + round(s * 0.28), (0, 0, 0, 0))
    hx = 1 + round(s * 0.22)
    c.rect(hx, cy - 1, hx + 1, cy, ICON_HOLE)                     # index hole
    c.rect(cx - 1, 1 + round(s * 0.8), cx + 1, s, ICON_HOLE)      # head slot
    return c.final()


def make_icons():
    """The 32 x 32 window icon in art/, and every size for the desktop in icons/."""
    os.makedirs(ICONS, exist_ok=True)
    for size in ICON_SIZES:
        img = draw_icon(size)
        if size == 32:
            img.save(os.path.join(ART, "ICON.png"), "PNG", optimize=True)
        else:
            img.save(os.path.join(ICONS, f"halvex-{size}.png"), "PNG", optimize=True)


# ---------------------------------------------------------------------------------------
# Sounds: mechanical clunks and clicks built from decaying resonances and filtered noise.

def clamp16(v):
    return max(-32767, min(32767, int(round(v))))


def thump(t, freq, decay, amp):
    """A damped resonance, the body of a clunk."""
    if t < 0:
        return 0.0
    return amp * math.exp(-t / decay) * math.sin(2 * math.pi * freq * t)


class Noise:
    """Deterministic noise with a one-pole low-pass to soften it."""

    def __init__(self, seed, smooth):
        self.r = random.Random(seed)
        self.smooth = smooth
        self.y = 0.0

    def next(self):
        self.y += (self.r.uniform(-1, 1) - self.y) * self.smooth
        return self.y


def env(t, start, attack, decay):
    if t < start:
        return 0.0
    t -= start
    return min(1.0, t / attack) * math.exp(-t / decay) if attack > 0 else math.exp(-t / decay)


def write_wav(name, rate, channels, frames):
    with wave.open(os.path.join(SOUNDS, name), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        data = bytearray()
        for frame in frames:
            for v in frame:
                data += struct.pack("<h", clamp16(v))
        w.writeframes(bytes(data))


def make_insert():
    # 1.2 s: the disk slides in, the door latches with a clunk, the head loads with a
    # click, the spindle motor hums and the head steps a few tracks.
    rate, n = 22050, 52992 // 2
    slide = Noise(1, 0.35)
    hum_noise = Noise(2, 0.05)
    click_noise = Noise(3, 0.9)
    frames = []
    for i in range(n):
        t = i / rate
        v = 0.0
        # Slide: rising rustle of the jacket against the guides.
        if t < 0.22:
            v += 5200 * slide.next() * min(1.0, t / 0.05) * (1.0 - t / 0.24)
        # Door latch clunk.
        v += thump(t - 0.23, 145, 0.045, 15000) + thump(t - 0.23, 610, 0.012, 7000)
        v += 6000 * click_noise.next() * env(t, 0.23, 0.0005, 0.006)
        # Head load click.
        v += thump(t - 0.36, 1800, 0.004, 6000) + thump(t - 0.36, 320, 0.02, 4000)
        # Spindle motor: hum that spins up and fades out.
        if t > 0.3:
            spin = min(1.0, (t - 0.3) / 0.25)
            fade = min(1.0, (1.2 - t) / 0.25)
            f = 50 + 40 * spin
            v += (1400 * math.sin(2 * math.pi * f * t) + 600 * math.sin(2 * math.pi * 3 * f * t)
                  + 900 * hum_noise.next()) * spin * fade
        # Head steps: short buzzy ticks.
        for k in range(6):
            s = 0.55 + k * 0.045
            v += thump(t - s, 1100, 0.005, 3500) + thump(t - s, 260, 0.012, 2000)
        frames.append((v,))
    write_wav("INSERT.wav", rate, 1, frames)


def make_eject():
    # 0.26 s: the push-button's latch clicks, the spring throws the door up with a thunk
    # and the disk slides out a little. Slightly different on the two channels.
    rate, n = 44100, 44984 // 4
    noise_l, noise_r = Noise(11, 0.5), Noise(12, 0.5)
    click = Noise(13, 0.95)
    frames = []
    for i in range(n):
        t = i / rate
        c = 9000 * click.next() * env(t, 0.004, 0.0003, 0.003)
        c += thump(t - 0.004, 2400, 0.003, 7000)
        thunk = thump(t - 0.045, 180, 0.03, 14000) + thump(t - 0.045, 720, 0.01, 6000)
        spring = thump(t - 0.05, 1300, 0.05, 1500)
        fade = min(1.0, (0.255 - t) / 0.03)
        slide_env = env(t, 0.07, 0.02, 0.06) * fade
        left = c + thunk + spring + 4500 * noise_l.next() * slide_env
        right = 0.85 * c + 0.95 * thunk + spring * 0.8 + 4500 * noise_r.next() * slide_env
        frames.append((left * fade, right * fade))
    write_wav("EJECT.wav", rate, 2, frames)


def main():
    os.makedirs(ART, exist_ok=True)
    os.makedirs(SOUNDS, exist_ok=True)
    make_drive_art()
    make_machines()
    make_logo()
    make_icons()
    make_insert()
    make_eject()


if __name__ == "__main__":
    main()
