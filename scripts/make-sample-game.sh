#!/usr/bin/env bash
# Generates a small sample game folder to publish and install: a few program libraries (the
# files a release marks as required), configuration and text, compressible level data and
# incompressible textures and sounds. The same folder comes out on every run.
#
#   scripts/make-sample-game.sh FOLDER
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FOLDER" >&2
  exit 1
fi
out=${1%/}
mkdir -p "$out"
python3 - "$out" <<'PY'
import os, random, sys

out = sys.argv[1]
rng = random.Random(20261215)

def write(path, data):
    full = os.path.join(out, path)
    os.makedirs(os.path.dirname(full) or out, exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)

def noise(n):
    return rng.randbytes(n)

def text(n, topic):
    line = f"{topic}: waypoint, trigger, spawn, light, sound, script\n".encode()
    return (line * (n // len(line) + 1))[:n]

write("bin/engine.dll", noise(180_000))
write("bin/player.dll", noise(120_000))
write("config/settings.ini", b"[video]\nwidth=1280\nheight=720\nfullscreen=0\n[audio]\nvolume=80\n")
write("readme.txt", b"Sample game installed by the Zephane launcher's updater.\n")
for i in range(1, 9):
    write(f"levels/level{i:02d}.map", text(40_000 + 7_000 * i, f"level {i}"))
for i in range(1, 13):
    write(f"textures/tile{i:02d}.tex", noise(20_000 + 3_000 * i))
for i in range(1, 5):
    write(f"sounds/effect{i}.snd", noise(60_000 + 10_000 * i))
write("scripts/main.lua", text(9_000, "script"))
PY
echo "sample game written to $out"
