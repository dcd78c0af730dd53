#!/usr/bin/env python3
"""Draws the program's icon: the shield of the header logo on a square.

Writes packaging/icons/<N>x<N>/brenvik-lekmora.png for the hicolor theme's
sizes and packaging/icons/scalable/brenvik-lekmora.svg, from the same shapes
as scripts/make-pictures.py draws. A dark edge keeps the white rim visible on
light panels. Run it again after changing a drawing; the files are committed.
"""
import importlib.util
import math
from pathlib import Path

HERE = Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("pictures", HERE.parent / "scripts/make-pictures.py")
pictures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pictures)

NAME = "brenvik-lekmora"
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# The logo's shield, in its own units (see draw_logo in scripts/make-pictures.py).
SHIELD = [(4, 3), (17, 0.5), (30, 3), (30, 16), (27, 25), (17, 34), (7, 25), (4, 16)]
INNER = [(7, 5.5), (17, 3.5), (27, 5.5), (27, 16), (24.5, 23.5), (17, 30.5), (9.5, 23.5), (7, 16)]
TICK = [(11.5, 17.5), (15.5, 22), (23, 11)]
TICK_HALF_WIDTH = 1.8
WHITE, RED, EDGE = "#ffffff", "#7b2929", "#4d1717"
# The shield's centre and height in logo units; its edge adds EDGE_WIDTH on
# each side (at least a pixel in small sizes, so the edge is not cut off).
CENTRE_X, CENTRE_Y, HEIGHT, EDGE_WIDTH = 17.0, 17.25, 33.5, 0.8
# The SVG's square: the shield, its edge and a little air.
SIDE = HEIGHT + 2 * EDGE_WIDTH + 0.5
LEFT, TOP = CENTRE_X - SIDE / 2, CENTRE_Y - SIDE / 2


def near_polygon(x, y, poly, distance):
    if pictures.point_in_polygon(x, y, poly):
        return True
    return any(pictures.distance_to_segment(x, y, poly[i - 1], poly[i]) < distance
               for i in range(len(poly)))


def draw_png(size, path):
    # Pixels per logo unit: the edge is at least one pixel wide, so small
    # sizes keep it and leave room for it.
    scale = min(size / SIDE, (size - 2.0) / (HEIGHT + 0.5))
    edge = max(EDGE_WIDTH, 1.0 / scale)
    left, top = CENTRE_X - size / scale / 2, CENTRE_Y - size / scale / 2

    def logo_point(fn):
        return lambda x, y: fn(x / scale + left, y / scale + top)

    c = pictures.Canvas(size, size)
    colour = pictures.hex_colour
    c.fill(logo_point(lambda x, y: near_polygon(x, y, SHIELD, edge)), colour(EDGE))
    c.fill(logo_point(lambda x, y: pictures.point_in_polygon(x, y, SHIELD)), colour(WHITE))
    c.fill(logo_point(lambda x, y: pictures.point_in_polygon(x, y, INNER)), colour(RED))
    c.fill(logo_point(lambda x, y: min(pictures.distance_to_segment(x, y, TICK[0], TICK[1]),
                                       pictures.distance_to_segment(x, y, TICK[1], TICK[2]))
                      < TICK_HALF_WIDTH), colour(WHITE))
    path.parent.mkdir(parents=True, exist_ok=True)
    pictures.write_png(path, size, size, c.rows())


def points(poly):
    return " ".join(f"{x:g},{y:g}" for x, y in poly)


def write_svg(path):
    svg = f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="{LEFT:g} {TOP:g} {SIDE:g} {SIDE:g}">
  <title>Brenvik Lekmora</title>
  <polygon points="{points(SHIELD)}" fill="{WHITE}" stroke="{EDGE}" stroke-width="{2 * EDGE_WIDTH:g}" stroke-linejoin="round"/>
  <polygon points="{points(SHIELD)}" fill="{WHITE}"/>
  <polygon points="{points(INNER)}" fill="{RED}"/>
  <polyline points="{points(TICK)}" fill="none" stroke="{WHITE}" stroke-width="{2 * TICK_HALF_WIDTH:g}" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
"""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(svg, encoding="utf-8")


if __name__ == "__main__":
    for size in SIZES:
        draw_png(size, HERE / f"icons/{size}x{size}/{NAME}.png")
    write_svg(HERE / f"icons/scalable/{NAME}.svg")
