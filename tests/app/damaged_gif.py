#!/usr/bin/env python3
"""Writes an animated GIF of four 80 x 60 pictures (about 16 KB, LZW-compressed as encoders
write it), with 8 bits flipped at random in its first 2 KB: damaged_gif.py SEED PATH.
The same seed gives the same file."""
import random
import struct
import sys


def lzw(pixels, min_size=8):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, bits, count, width = bytearray(), 0, 0, min_size + 1

    def put(code):
        nonlocal bits, count
        bits |= code << count
        count += width
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8

    table = {bytes([i]): i for i in range(clear)}
    next_code = end + 1
    put(clear)
    word = b''
    for value in pixels:
        longer = word + bytes([value])
        if longer in table:
            word = longer
            continue
        put(table[word])
        if next_code < 4096:
            table[longer] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            put(clear)
            table = {bytes([i]): i for i in range(clear)}
            next_code, width = end + 1, min_size + 1
        word = bytes([value])
    if word:
        put(table[word])
    put(end)
    if count > 0:
        out.append(bits & 0xFF)
    blocks = bytearray()
    for at in range(0, len(out), 255):
        chunk = out[at:at + 255]
        blocks.append(len(chunk))
        blocks += chunk
    return bytes(blocks + b'\0')


def animated_gif(pictures, width, height):
    gif = bytearray(b'GIF89a') + struct.pack('<HH', width, height) + bytes([0xF7, 0, 0])
    for level in range(256):
        gif += bytes([level] * 3)
    gif += bytes([0x21, 0xFF, 11]) + b'NETSCAPE2.0' + bytes([3, 1, 0, 0, 0])
    for pixels in pictures:
        gif += bytes([0x21, 0xF9, 4, 0]) + struct.pack('<H', 10) + bytes([0, 0])
        gif += bytes([0x2C]) + struct.pack('<HHHH', 0, 0, width, height) + bytes([0, 8])
        gif += lzw(pixels)
    return bytes(gif + b'\x3B')


def main():
    seed, path = int(sys.argv[1]), sys.argv[2]
    width, height = 80, 60
    noise = random.Random(7)
    pictures = [[(x * 255 // width + y * 3 + i * 20) % 256 if noise.random() > 0.15
                 else noise.randrange(256) for y in range(height) for x in range(width)]
                for i in range(4)]
    damaged = bytearray(animated_gif(pictures, width, height))
    flips = random.Random(seed)
    for _ in range(8):
        damaged[flips.randrange(2048)] ^= 1 << flips.randrange(8)
    with open(path, 'wb') as out:
        out.write(damaged)


if __name__ == '__main__':
    main()
