#!/usr/bin/env python3
"""Generates roz4400-demo.hex, the sample firmware of the demo (run once; the
output is committed). A plausible Cortex-M3 image for the ROZ-4400's LPC1768:
a vector table (initial stack pointer at the top of the 32 KiB local SRAM,
Thumb handler addresses), code-like filler, a version banner, and one 4 KiB
sector left erased (0xFF) inside the image. No start address record: the
image starts through its reset vector. The vector checksum word (0x1C) is
left 0 here; the update tool writes it."""
import random

SIZE = 48 * 1024
rng = random.Random(4400)
image = bytearray(SIZE)

# Code-like filler: Thumb-2 halfwords drawn from a few common opcode shapes.
shapes = [0xB500, 0xBD00, 0x4770, 0x6800, 0x6000, 0x2000, 0xF000, 0xE000, 0x4600, 0x3000]
for i in range(0x200, SIZE, 2):
    hw = rng.choice(shapes) | rng.randrange(0, 0x100)
    image[i:i + 2] = hw.to_bytes(2, "little")

# Vector table: SP, reset, NMI, HardFault, MemManage, BusFault, UsageFault,
# checksum slot, then reserved, SVC, debug, reserved, PendSV, SysTick, IRQs.
vectors = [0x10008000, 0x000002C1, 0x000002D1, 0x000002D3, 0x000002D5, 0x000002D7,
           0x000002D9, 0x00000000, 0, 0, 0, 0x000002DB, 0x000002DD, 0, 0x000002DF, 0x000002E1]
vectors += [0x000002E3] * 35
for n, v in enumerate(vectors):
    image[4 * n:4 * n + 4] = v.to_bytes(4, "little")

banner = b"ROZ-4400 demo firmware 1.0 (sample image for the update tool demo)\0"
image[0x2C0 - len(banner) - 4:0x2C0 - 4] = banner

# One erased sector inside the image: sector 5 (0x5000-0x5FFF).
image[0x5000:0x6000] = b"\xFF" * 0x1000

def record(rtype, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + data
    return ":" + body.hex().upper() + "%02X" % ((-sum(body)) & 0xFF) + "\n"

out = [record(4, 0, b"\x00\x00")]
for at in range(0, SIZE, 16):
    out.append(record(0, at, bytes(image[at:at + 16])))
out.append(record(1, 0, b""))
with open("roz4400-demo.hex", "w") as f:
    f.writelines(out)
