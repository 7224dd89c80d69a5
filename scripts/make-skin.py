#!/usr/bin/env python3
"""Draws the launcher's skin into Resources/ with ImageMagick's `convert`.

Every picture is drawn at the size the window scales it to, so nothing is blurred by scaling.
The texts are Chinese and need a CJK font (fonts-noto-cjk, installed by scripts/install-deps.sh).
Run from anywhere: python3 scripts/make-skin.py [output folder]
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "Resources")

FONT = "Noto-Sans-CJK-SC"
FONT_BOLD = "Noto-Sans-CJK-SC-Bold"
TEXT = "#E8F1FF"        # light text on the dark face
ACCENT = "#35C2FF"      # the progress fill; tests look for it on the bar
TRACK = "#1B2A44"       # the empty bar
CONFIRM = "#2EB872"     # the ready button's face; tests look for it
OK_FACE = "#F29B38"
RETRY = "#3D7BEA"       # the retry button's face; tests look for it


def convert(*args):
    # No time stamps in the files, so that drawing the skin again changes nothing in the tree.
    *work, target = args
    subprocess.run(["convert", *work, "-define", "png:exclude-chunks=date,time",
                    "+set", "date:create", "+set", "date:modify", target], check=True)


def path(name):
    return os.path.join(OUT, name)


def label(name, width, height, text, size=15, colour=TEXT, font=FONT, gravity="West"):
    """A line of text on a transparent ground."""
    convert("-size", f"{width}x{height}", "xc:none", "-font", font, "-pointsize", str(size),
            "-fill", colour, "-gravity", gravity, "-annotate", "+0+0", text, path(name))


def main():
    os.makedirs(OUT, exist_ok=True)

    # The face: a dark blue gradient with a faint band of diagonal light and a thin frame, since
    # the window has no border of its own.
    convert("-size", "600x340", "gradient:#12203A-#070C18",
            "(", "-size", "600x340", "xc:none", "-fill", "#FFFFFF10",
            "-draw", "polygon 330,0 460,0 250,340 120,340",
            "-draw", "polygon 500,0 540,0 330,340 290,340", ")", "-composite",
            "-fill", "none", "-stroke", "#2C4A7A", "-draw", "rectangle 0,0 599,339",
            "-stroke", "#1E3357", "-draw", "line 0,34 599,34", path("Background.png"))
    label("title.png", 140, 19, "泽菲恩启动器", size=13, font=FONT_BOLD)

    # Window buttons, 60 x 32: a bar and a cross on a ground that lights up the cross in red.
    convert("-size", "60x32", "xc:#0F1B31", "-stroke", TEXT, "-strokewidth", "2",
            "-draw", "line 24,17 36,17", path("min.png"))
    convert("-size", "60x32", "xc:#0F1B31", "-stroke", "#FF6B6B", "-strokewidth", "2",
            "-draw", "line 25,11 35,21", "-draw", "line 35,11 25,21", path("Close.png"))

    # The logo: a ring with a bold Z, on transparency.
    convert("-size", "100x100", "xc:none", "-fill", "#0F2A4F", "-stroke", ACCENT,
            "-strokewidth", "5", "-draw", "circle 50,50 50,5",
            "-stroke", "none", "-fill", ACCENT, "-draw", "polygon 30,28 72,28 72,37 44,64 72,64 "
            "72,73 28,73 28,64 56,37 30,37", path("LOGO.png"))

    label("checking.png", 134, 20, "正在检查更新…", size=14, gravity="Center")
    label("downloading.png", 94, 20, "正在下载更新", size=14)
    label("downSpeed.png", 79, 20, "下载速度", size=14, gravity="East")
    convert("-size", "4x19", "xc:none", "-fill", TEXT, "-draw", "rectangle 1,6 2,7",
            "-draw", "rectangle 1,13 2,14", path("colon.png"))

    # Figures: one 12 x 19 cell per character, so digits line up in their slots.
    for d in "0123456789":
        label(f"{d}.png", 12, 19, d, size=15, font="DejaVu-Sans-Bold", gravity="Center")
    convert("-size", "12x19", "xc:none", "-fill", TEXT, "-draw", "rectangle 5,14 7,16",
            path("dian.png"))
    label("fenhao.png", 17, 19, "%", size=14, font="DejaVu-Sans-Bold", gravity="Center")
    label("kb.png", 41, 19, "KB/s", size=13, font="DejaVu-Sans-Bold")
    label("M.png", 36, 19, "MB/s", size=13, font="DejaVu-Sans-Bold")

    # The bar: an empty track and the fill, of which the window takes one column and stretches it.
    convert("-size", "552x16", f"xc:{TRACK}", "-fill", "none", "-stroke", "#2C4A7A",
            "-draw", "rectangle 0,0 551,15", path("progressBg.png"))
    convert("-size", "16x16", f"xc:{ACCENT}", path("progress.png"))

    # No connection: a cloud with a slash.
    convert("-size", "131x95", "xc:none", "-fill", "#2C4A7A",
            "-draw", "circle 45,55 45,30", "-draw", "circle 80,45 80,12", "-draw", "circle 100,62 100,44",
            "-draw", "rectangle 40,55 105,80", "-stroke", "#FF6B6B", "-strokewidth", "7",
            "-draw", "line 28,88 108,8", path("linkFailed.png"))
    label("connect.png", 300, 20, "网络连接失败，请检查网络后重试", size=14, gravity="Center")

    # Update failed: a warning triangle.
    convert("-size", "131x117", "xc:none", "-fill", OK_FACE,
            "-draw", "polygon 65,6 126,110 4,110", "-fill", "#0F1B31",
            "-draw", "rectangle 60,36 70,78", "-draw", "rectangle 60,88 70,98",
            path("UpdateFailed.png"))
    label("updataFail.png", 189, 20, "更新失败，请稍后重试", size=14, gravity="Center")
    label("newestFirst.png", 392, 20, "已是最新版本，点击下方按钮开始使用", size=14, gravity="Center")

    # Buttons, 140 x 40: OK while something went wrong, the ready face once the update is done.
    for name, colour, text in (("Determine.png", OK_FACE, "确 定"),
                               ("ptDetermine.png", CONFIRM, "开始使用")):
        convert("-size", "140x40", "xc:none", "-fill", colour,
                "-draw", "roundrectangle 0,0 139,39 8,8", "-font", FONT_BOLD, "-pointsize", "16",
                "-fill", "#FFFFFF", "-gravity", "Center", "-annotate", "+0+0", text, path(name))

    # Retry, 140 x 40: a circling arrow and no words, so that every edition can show it.
    convert("-size", "140x40", "xc:none", "-fill", RETRY,
            "-draw", "roundrectangle 0,0 139,39 8,8", "-fill", "none", "-stroke", "#FFFFFF",
            "-strokewidth", "3", "-draw", "arc 58,8 82,32 0,270",
            "-stroke", "none", "-fill", "#FFFFFF", "-draw", "polygon 76,19 88,19 82,11",
            path("Retry.png"))

    # The window icon: the logo on a square.
    convert("-size", "256x256", "xc:#0F1B31", "(", path("LOGO.png"), "-resize", "220x220", ")",
            "-gravity", "Center", "-composite", path("sample.png"))


if __name__ == "__main__":
    main()
